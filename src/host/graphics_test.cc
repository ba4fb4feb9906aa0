/*
 * Feeds choose_compositing a table of hand-written machine facts, so the outcome does not depend
 * on the graphics hardware of the machine running the test.
 */
#include "host/graphics.h"

#include <gtest/gtest.h>

namespace lumora::host {
namespace {

TEST(Compositing, OffWhereOpenGlWouldBeSoftware) {
  struct Case {
    const char* name;
    GraphicsFacts facts;
    Compositing expected;
  };
  // Facts are positional: render nodes, software switch, driver name. Either override beats a
  // present GPU, while a switch of "0" or "" leaves the default, so testing merely whether it is
  // set would fail here.
  const Case cases[] = {
      {"a GPU", {1, std::nullopt, std::nullopt}, Compositing::WebKitDefault},
      {"no render node (virtual machine, Xvfb)", {0, std::nullopt, std::nullopt}, Compositing::Never},
      {"GPU, Mesa told to render in software", {1, "1", std::nullopt}, Compositing::Never},
      {"GPU, software switch set to true", {1, "true", std::nullopt}, Compositing::Never},
      {"GPU, software switch off", {2, "0", std::nullopt}, Compositing::WebKitDefault},
      {"GPU, software switch empty", {1, "", std::nullopt}, Compositing::WebKitDefault},
      {"GPU, llvmpipe driver", {1, std::nullopt, "llvmpipe"}, Compositing::Never},
      {"GPU, softpipe driver", {1, std::nullopt, "softpipe"}, Compositing::Never},
      {"GPU, hardware Gallium driver", {1, std::nullopt, "radeonsi"}, Compositing::WebKitDefault},
  };
  // EXPECT_EQ does not stop at a mismatch, so one run reports every failing row by name.
  for (const Case& c : cases) EXPECT_EQ(choose_compositing(c.facts), c.expected) << c.name;
}

}  // namespace
}  // namespace lumora::host
