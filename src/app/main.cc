// Lumora desktop: no configuration file and no log file; the only options print a text.
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto invocation = lumora::app::read_arguments(args);
  if (!invocation.start) {
    std::fputs(invocation.out.c_str(), stdout);
    std::fputs(invocation.err.c_str(), stderr);
    return invocation.status;
  }
  lumora::app::run_process();
}
