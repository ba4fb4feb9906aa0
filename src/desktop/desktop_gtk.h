#pragma once
// Private to desktop/'s GTK files: the notification service and launcher, and how each part
// of the integration hooks into the host's window and web view.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/desktop.h"
#include "host/host_gtk.h"

namespace lumora::desktop {

// One notification as Lumora hands it to the desktop: plain text (the shell escapes what the
// service would read as markup), with the actions the person may pick.
struct Notification {
  std::string title;
  std::string body;
  std::string category;  // the freedesktop hint ("transfer.complete", ...); empty: none
  // Identifier and label; "default" is the click on the notification itself.
  std::vector<std::pair<std::string, std::string>> actions;
  // UI thread: the person picked `action`; `activation_token` (maybe empty) lets a window
  // take the focus.
  std::function<void(const std::string& action, const std::string& activation_token)> on_action;
};

// Notifications and the launcher icon over the session bus (desktop_shell_gtk.cc). The bus
// is reached on first use, so a run that never uploads or downloads never connects for it.
class GtkDesktopShell final : public host::DesktopShell {
 public:
  explicit GtkDesktopShell(host::Host::Impl& host);
  ~GtkDesktopShell() override;

  // DesktopShell, any thread: upload notices raise the window when clicked.
  bool window_focused() override;
  void notify(const host::DesktopNotice& notice) override;
  void show_launcher_progress(const std::optional<host::LauncherProgress>& progress) override;

  // UI thread. The number returned is the notification's until it leaves the desktop.
  std::uint64_t show(Notification notification);
  // Takes one of our notifications off the desktop (its page withdrew it), wherever it is on
  // its way there; nothing when it has gone already.
  void withdraw(std::uint64_t notification);
  // The downloads' share of the launcher icon, shown combined with the uploads'.
  void show_download_progress(const std::optional<host::LauncherProgress>& progress);
  // Brings the main window to the front with the service's activation token.
  void present_window(const std::string& activation_token);
  void note_focus(bool focused);

  struct State;  // UI thread only

 private:
  std::atomic<bool> focused_{false};  // read by upload tasks on other threads
  std::unique_ptr<State> state_;
};

// Sizes and places the main window from `file` before it shows, and keeps the file up to
// date from then on (window_memory_gtk.cc). Empty `file`: the first-start size.
void remember_main_window(host::Host::Impl& host, const std::filesystem::path& file);

// Files pages offer for download (downloads_gtk.cc).
struct DownloadsState;
std::shared_ptr<DownloadsState> install_downloads(host::Host::Impl& host, GtkDesktopShell& shell,
                                                  std::function<void(std::string_view)> hand_to_browser);
// Downloads of the service's or a local page still running.
std::size_t running_downloads(const DownloadsState& state);
// Cancels them and removes what they wrote, as the process ends.
void cancel_downloads_for_exit(DownloadsState& state);

// The service page's notifications (page_notifications_gtk.cc).
struct PageNotificationsState;
std::shared_ptr<PageNotificationsState> install_page_notifications(host::Host::Impl& host, GtkDesktopShell& shell);

}  // namespace lumora::desktop
