#pragma once
// lumora-update-installer: installs a verified Debian package of Lumora through PackageKit,
// then starts Lumora again. Lumora starts it as it ends (installer.h):
//
//   lumora-update-installer --quiet PACKAGE --after PID -- LUMORA [ARGUMENT...]
//
// It waits for process PID (the Lumora that downloaded the package) to end, so that only one
// Lumora ever uses the data folder, asks PackageKit to install PACKAGE (an interactive
// transaction: the desktop's administrator prompt comes through polkit), removes the package's
// private folder whatever happened, tells the person in a desktop notification when the
// installation failed or was declined, and then starts LUMORA with its arguments: the new
// version when the installation succeeded, the old one when not.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace lumora::updater {

struct InstallPlan {
  std::filesystem::path package;
  pid_t after = 0;
  std::vector<std::string> restart;  // the program and its arguments
};

// nullopt-like error text for arguments that are not in the form above.
std::expected<InstallPlan, std::string> read_install_plan(int argc, char** argv);

// Installs the package through PackageKit on the system bus; on failure, the reason in words
// a person can act on.
std::expected<void, std::string> install_with_packagekit(const std::filesystem::path& package);

// The whole program: returns its exit status (it does not return when Lumora started).
int run_update_installer(int argc, char** argv);

}  // namespace lumora::updater
