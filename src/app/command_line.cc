/*
 * Turns the argument list into an Invocation and leaves printing and exiting to the caller. An
 * empty list gives the default value, which starts the application; a recognised flag on its own
 * gives text for standard output and status 0; the rest gives an error text and status 2. The
 * environment is consulted only while the help text is built, through the lookup passed in.
 */
#include "app/command_line.h"

#include "config/config.h"
#include "config/package_version.h"

namespace lumora::app {
namespace {

constexpr int kUsageError = 2;  // what shells and getopt-style tools use for bad usage

// The folder the platform layer resolves at start-up, described without creating it.
std::string data_folder_text(const EnvironmentLookup& env) {
  const std::string product(config::kProductName);
  // A variable set to the empty string counts as unset: XDG_DATA_HOME="" with HOME=/home/u gives
  // /home/u/.local/share/Lumora. The null test must come before the dereference.
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/" + product;
  if (const char* home = env("HOME"); home && *home) return std::string(home) + "/.local/share/" + product;
  return "not available: neither XDG_DATA_HOME nor HOME is set";
}

std::string version_text() {
  return std::string(config::kProductName) + " " + std::string(config::kPackageVersion) + "\n";
}

std::string help_text(const EnvironmentLookup& env) {
  std::string text = "Usage: lumora [--help | --version]\n\n";
  text += std::string(config::kProductName) + " desktop " + std::string(config::kPackageVersion) + ": " +
          std::string(config::kDescription) + ".\n";
  text += "Opens one window on the service at " + std::string(config::kServiceOrigin) + ".\n";
  if (!config::kDevTrustCert.empty())
    text += "Development build: it also trusts the development service's own certificate.\n";
  text += "\nData (the encrypted cache and the upload queue) lives in\n  " + data_folder_text(env) + "\n";
  // States the rule behind the resolved path printed just before it, so it has to change together
  // with data_folder_text.
  text += "($XDG_DATA_HOME/" + std::string(config::kProductName) +
          ", else ~/.local/share/" + std::string(config::kProductName) +
          "); its key is kept in the desktop keyring.\n"
          "Removing that folder forgets everything this client stored.\n";
  text +=
      "\nOptions:\n"
      "  -h, --help     print this text and exit\n"
      "  -V, --version  print the version and exit\n";
  return text;
}

// Clears `start` explicitly because a fresh Invocation has it true.
Invocation printed(int status, std::string out, std::string err) {
  Invocation invocation;
  invocation.start = false;
  invocation.status = status;
  invocation.out = std::move(out);
  invocation.err = std::move(err);
  return invocation;
}

}  // namespace

Invocation read_arguments(std::span<const std::string_view> args, const EnvironmentLookup& env) {
  // Must stay ahead of front(), which is undefined on an empty span.
  if (args.empty()) return {};
  const std::string_view first = args.front();
  const bool help = first == "--help" || first == "-h";
  const bool version = first == "--version" || first == "-V";
  if (args.size() == 1 && help) return printed(0, help_text(env), "");
  if (args.size() == 1 && version) return printed(0, version_text(), "");

  // A known flag gets here only with company, since the returns above took the single-argument
  // case, so args[1] exists. `--help now` blames 'now'; `--verbose` blames itself.
  const std::string_view wrong = help || version ? args[1] : first;
  return printed(kUsageError, "",
                 "lumora: unknown argument '" + std::string(wrong) + "'\nTry 'lumora --help' for more information.\n");
}

}  // namespace lumora::app
