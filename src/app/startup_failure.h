#pragma once
// A start-up that cannot complete, told to the person in words they can act on. The
// diagnostic line on standard error stays as it was; the dialog adds what happened and
// what to do about it.

#include <filesystem>
#include <string>

namespace lumora::app {

// What a person can do something about differs by what stood in the way.
enum class StartupCause {
  DataFolder,     // the data folder is unknown, cannot be created or used
  NoKeyring,      // no Secret Service answered
  KeyringLocked,  // the keyring stayed locked (its prompt refused or closed)
  KeyUnreadable,  // master.key is damaged, or belongs to another keyring or user
  LockNotTrusted, // instance.lock may be another user's, who could hold it to keep Lumora out
  Other,
};

// A failed start-up step; `description` follows "failed to build Lumora: ".
struct StartupError {
  std::string description;
  StartupCause cause = StartupCause::Other;
};

struct FailureExplanation {
  std::string heading;  // what happened, in a few words
  std::string body;     // why it matters, and what to do
};

// The window title of the failure dialog.
inline constexpr std::string_view kFailureTitle = "Lumora could not start";

// `data_folder` is empty when it was never found.
FailureExplanation explain(const StartupError& error, const std::filesystem::path& data_folder);

// Ends a start-up that failed: the diagnostic line on standard error, then (when a display
// can be opened) a modal error dialog with the explanation, and exit status 1 once it is
// closed. Main (UI) thread. Never returns.
[[noreturn]] void end_failed_start(const StartupError& error, const std::filesystem::path& data_folder);

}  // namespace lumora::app
