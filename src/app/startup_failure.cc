/*
 * Turns a failed start-up step into words a person can act on, then ends the process with them.
 * end_failed_start() passes the error and the data folder to explain(), which picks a heading and
 * body by the error's cause; both go to standard error first and then into the dialog. Nothing is
 * kept between calls, so a failure can be reported as soon as it occurs, even before a data folder
 * or host exists.
 */
#include "app/startup_failure.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "host/host.h"

namespace lumora::app {
namespace {

// Opens the three keyring texts. It ends with a space because the next sentence is joined straight
// on, and callers wrap it in std::string since a string_view cannot be added to a literal.
constexpr std::string_view kKeyIntro =
    "Lumora keeps its cache (pages' data and the list of unfinished uploads) encrypted, with a key held by "
    "the desktop keyring, the Secret Service. ";

// Gives a place as it reads inside a sentence. With "/home/ada/.local/share/Lumora" and
// "cache/master.key" the result is "/home/ada/.local/share/Lumora/cache/master.key"; with an empty
// folder it is the plain phrase, and `below` is not used.
std::string where(const std::filesystem::path& folder, std::string_view below = {}) {
  if (folder.empty()) return "your data folder";
  return (below.empty() ? folder : folder / below).string();
}

}  // namespace

FailureExplanation explain(const StartupError& error, const std::filesystem::path& data_folder) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a cause is added without a text.
  switch (error.cause) {
    // The description is set between a colon and a full stop, so it should be a phrase without
    // closing punctuation. The rule in parentheses tells where the folder is looked for even when
    // `data_folder` is empty.
    case StartupCause::DataFolder:
      return {"Lumora cannot use its data folder",
              "Lumora keeps its encrypted cache and the list of unfinished uploads in " + where(data_folder) +
                  " ($XDG_DATA_HOME/Lumora, else ~/.local/share/Lumora), and that folder could not be made "
                  "ready: " + error.description +
                  ".\n\nMake sure that you can write to that folder and the folders above it, that no file "
                  "stands in the place of one of them, that the disk is not full, and that HOME is set; then "
                  "start Lumora again."};
    // This text and the next two leave `error.description` out; for these causes the diagnostic
    // appears on standard error but not in the dialog.
    case StartupCause::NoKeyring:
      return {"No desktop keyring answered",
              std::string(kKeyIntro) +
                  "No keyring answered on this desktop session, and Lumora never keeps the key in the "
                  "clear.\n\nInstall and start a keyring that offers the Secret Service: GNOME Keyring "
                  "(package gnome-keyring), KDE Wallet with its Secret Service support, or KeePassXC with "
                  "Secret Service integration turned on. Then start Lumora again."};
    case StartupCause::KeyringLocked:
      return {"The desktop keyring stayed locked",
              std::string(kKeyIntro) +
                  "The keyring was not unlocked: its prompt was closed or refused.\n\nStart Lumora again "
                  "and unlock the keyring when it asks (usually with your login password)."};
    // cause_of() brings an invalid master key, a key the keyring does not hold and a damaged blob
    // here, so the text covers them together. Returning to the other keyring is offered first,
    // because removing the cache folder also drops the list of unfinished uploads.
    case StartupCause::KeyUnreadable:
      return {"Lumora's cache key cannot be opened",
              std::string(kKeyIntro) + "The key file " + where(data_folder, "cache/master.key") +
                  " is damaged, or was made with another keyring or by another user, so this keyring "
                  "cannot open it.\n\nIf you normally sign in to another desktop or keyring, start Lumora "
                  "there. Otherwise remove the folder " + where(data_folder, "cache") +
                  " to start afresh: pages fetch what they need again, and uploads that were not finished "
                  "have to be started again."};
    // The advice to remove the file depends on no Lumora running: the lock keeps two processes
    // from writing their own copies of the upload queue over each other.
    case StartupCause::LockNotTrusted:
      return {"Lumora's lock file is not trusted",
              "Lumora keeps a lock file, " + where(data_folder, "instance.lock") +
                  ", so that only one Lumora at a time works on your data. That file may be another "
                  "user's, who could hold it to keep Lumora from starting: " + error.description +
                  ".\n\nIf no Lumora of yours is running, remove that file (if it is not yours, an "
                  "administrator can: sudo rm " + where(data_folder, "instance.lock") +
                  "), then start Lumora again."};
    case StartupCause::Other:
      break;
  }
  // StartupCause::Other arrives here, and so would a value outside the enumerators; the
  // description is then the only specific information the person gets.
  return {"Lumora could not start",
          "Something Lumora needs at start-up did not work: " + error.description +
              ".\n\nStart Lumora again. If this keeps happening, please report it with this message."};
}

void end_failed_start(const StartupError& error, const std::filesystem::path& data_folder) {
  const FailureExplanation explanation = explain(error, data_folder);
  // The diagnostic line first, then the same words as the dialog for whoever started
  // Lumora from a terminal (without a display they are all there is). Unbuffered, so all
  // of it is out before the dialog waits for the person.
  const std::string text = "failed to build " + std::string(config::kProductName) + ": " + error.description +
                           "\n\n" + explanation.heading + "\n" + explanation.body + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  (void)host::show_startup_failure(kFailureTitle, explanation.heading, explanation.body);
  // Other threads (the pools, WebKit's) may still hold work; nothing of it must run on.
  std::fflush(nullptr);
  // _Exit runs no static destructors or atexit handlers, so the static Application and its pools
  // are not torn down or joined. It need not flush stdio either, which is why the flush comes
  // first.
  std::_Exit(1);
}

}  // namespace lumora::app
