/*
 * Checks read_arguments purely through the Invocation it returns, with lambdas standing in for the
 * process environment so results do not depend on the machine. One test runs a table of argument
 * lists against status and text; the other varies the environment and looks at the data folder
 * named in the help.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "config/config.h"

namespace lumora::app {
namespace {

// One table row; the two text fields are substrings to look for, except that an empty one demands
// an empty stream.
struct Case {
  std::vector<std::string_view> args;
  bool start;
  int status;
  std::string_view out_has;  // empty: nothing on standard output
  std::string_view err_has;  // empty: nothing on standard error
};

TEST(CommandLineTest, OnlyNoArgumentsStartsAndEveryOtherArgumentEndsWithATextAndItsStatus) {
  const Case cases[] = {
      {{}, true, 0, "", ""},
      {{"--version"}, false, 0, "Lumora 2.0.12\n", ""},
      {{"-V"}, false, 0, "Lumora 2.0.12\n", ""},
      {{"--help"}, false, 0, "Usage: lumora", ""},
      {{"-h"}, false, 0, "Usage: lumora", ""},
      {{"--verbose"}, false, 2, "", "unknown argument '--verbose'"},
      {{"https://localhost:8443/app"}, false, 2, "", "unknown argument 'https://localhost:8443/app'"},
      {{"--version=1"}, false, 2, "", "unknown argument '--version=1'"},
      {{"--HELP"}, false, 2, "", "unknown argument '--HELP'"},
      {{""}, false, 2, "", "unknown argument ''"},
      {{"--help", "now"}, false, 2, "", "unknown argument 'now'"},
      {{"--version", "--help"}, false, 2, "", "unknown argument '--help'"},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty argument visible in failure messages: {""} shows as [] while no
    // arguments show as nothing.
    std::string shown;
    for (auto arg : c.args) shown += "[" + std::string(arg) + "]";
    auto invocation = read_arguments(c.args, [](const char*) -> const char* { return "/home/u"; });
    EXPECT_EQ(invocation.start, c.start) << shown;
    EXPECT_EQ(invocation.status, c.status) << shown;
    // The empty case needs its own check because find("") succeeds at position 0 in any string, so
    // unexpected output would pass.
    if (c.out_has.empty()) EXPECT_EQ(invocation.out, "") << shown;
    else EXPECT_NE(invocation.out.find(c.out_has), std::string::npos) << shown << invocation.out;
    if (c.err_has.empty()) EXPECT_EQ(invocation.err, "") << shown;
    else EXPECT_NE(invocation.err.find(c.err_has), std::string::npos) << shown << invocation.err;
  }
}

TEST(CommandLineTest, HelpNamesTheServiceOriginAndTheDataFolderTheEnvironmentGives) {
  const std::vector<std::string_view> help{"--help"};
  auto text = [&](std::map<std::string, const char*> env) {
    // Answers null for a name missing from the map, as std::getenv does for an unset variable.
    // Capturing by reference is fine because the lookup is used only during this call.
    return read_arguments(help, [&](const char* name) -> const char* {
             auto found = env.find(name);
             return found == env.end() ? nullptr : found->second;
           }).out;
  };
  const std::string xdg = text({{"XDG_DATA_HOME", "/data/xdg"}, {"HOME", "/home/u"}});
  // The two leading spaces and the newline pin the whole line, so a path with anything before or
  // after it fails.
  EXPECT_NE(xdg.find("  /data/xdg/Lumora\n"), std::string::npos) << xdg;
  EXPECT_NE(xdg.find(std::string(config::kServiceOrigin)), std::string::npos) << xdg;
  EXPECT_NE(xdg.find(std::string(config::kDescription)), std::string::npos) << xdg;

  // XDG_DATA_HOME is present but empty here, which must fall through to HOME.
  const std::string home = text({{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}});
  EXPECT_NE(home.find("  /home/u/.local/share/Lumora\n"), std::string::npos) << home;

  const std::string none = text({});
  EXPECT_NE(none.find("not available"), std::string::npos) << none;

  // The help of a release build does not claim a trust it lacks, and a development build says so.
  EXPECT_EQ(xdg.find("Development build") != std::string::npos, !config::kDevTrustCert.empty()) << xdg;
}

}  // namespace
}  // namespace lumora::app
