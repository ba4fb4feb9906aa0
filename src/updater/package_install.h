#pragma once
// lumora-update-installer: installs a verified Debian package of Lumora through PackageKit,
// then starts Lumora again. Lumora starts it as it ends (installer.h):
//
//   lumora-update-installer --quiet PACKAGE --after PID [--wait-limit SECONDS] -- LUMORA [ARGUMENT...]
//
// It waits for process PID (the Lumora that downloaded the package) to end, so that only one
// Lumora ever uses the data folder, asks PackageKit to install PACKAGE (an interactive
// transaction: the desktop's administrator prompt comes through polkit), removes the package's
// private folder whatever happened, tells the person in a desktop notification when the
// installation failed or was declined, and then starts LUMORA with its arguments: the new
// version when the installation succeeded, the old one when not.
//
// Every wait has an end. PackageKit waits for as long as another program holds the package
// manager's lock, and a transaction whose daemon went away never finishes: the installation
// is given up (and cancelled) after --wait-limit seconds (10 minutes unless given: time for
// a person at the password prompt), or at once when PackageKit leaves the bus, so that the
// old Lumora always comes back.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace lumora::updater {

struct InstallPlan {
  std::filesystem::path package;
  pid_t after = 0;
  std::chrono::seconds wait_limit{600};
  std::vector<std::string> restart;  // the program and its arguments
};

// nullopt-like error text for arguments that are not in the form above.
std::expected<InstallPlan, std::string> read_install_plan(int argc, char** argv);

// Installs the package through PackageKit on the system bus; on failure, the reason in words
// a person can act on.
std::expected<void, std::string> install_with_packagekit(const std::filesystem::path& package,
                                                        std::chrono::seconds wait_limit);

// The whole program: returns its exit status (it does not return when Lumora started).
int run_update_installer(int argc, char** argv);

}  // namespace lumora::updater
