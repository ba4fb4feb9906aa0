// Files a page offers for download. The service's page and Lumora's own pages save into the
// person's Downloads folder; any other page's download is not saved here at all: its address
// leaves for the default browser, as a link would. A download is written under a temporary
// name and takes its own name once complete, never over another file; the launcher shows it
// running and a notification tells how it ended.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "desktop/desktop_gtk.h"
#include "desktop/download_names.h"
#include "host/page_origin.h"

namespace lumora::desktop {

// One download of the service's or a local page. UI thread.
struct Download {
  WebKitDownload* download = nullptr;  // referenced while it runs
  std::filesystem::path folder;
  std::string name;  // the name it gets when complete, reserved meanwhile
  std::filesystem::path partial;
  std::optional<std::string> failure;  // why it failed, in a person's words
  bool foreign = false;  // not ours to save: cancelled and handed to the browser
  std::uint64_t received = 0, total = 0;
};

struct DownloadsState {
  host::Host::Impl* host = nullptr;
  GtkDesktopShell* shell = nullptr;
  std::function<void(std::string_view)> hand_to_browser;
  std::map<WebKitDownload*, std::unique_ptr<Download>> running;
  std::set<std::filesystem::path> reserved;  // final and temporary names of running downloads
  std::chrono::steady_clock::time_point launcher_sent{};
  bool quitting = false;

  void update_launcher(bool now);
  void drop(Download& d);
};

std::size_t running_downloads(const DownloadsState& state) {
  std::size_t count = 0;
  for (const auto& [key, d] : state.running) count += !d->foreign;
  return count;
}

void cancel_downloads_for_exit(DownloadsState& state) {
  // The process ends right after: WebKit's answers would come too late to clean up.
  state.quitting = true;
  for (auto& [key, d] : state.running) {
    if (d->download) webkit_download_cancel(d->download);
    if (!d->partial.empty()) g_unlink(d->partial.c_str());
  }
}

namespace {

using Downloads = DownloadsState;

// Docks redraw on every update; received-data comes for every few kilobytes.
constexpr auto kLauncherInterval = std::chrono::milliseconds(250);

std::filesystem::path downloads_folder() {
  // Only a configured folder: GLib answers nothing (or the home folder itself) without one.
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path home = g_get_home_dir();
  if (!configured || !*configured) return home;
  return configured;
}

bool present(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Renames without ever replacing what is there.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

void open_with_default(const std::filesystem::path& path) {
  const std::string uri = file_uri(path);
  if (!uri.empty()) g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

// The file manager shows the file selected in its folder where it offers FileManager1;
// elsewhere the folder opens.
void show_in_folder(const std::filesystem::path& file, const std::string& token) {
  const std::string uri = file_uri(file);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return open_with_default(file.parent_path());
  const gchar* uris[] = {uri.c_str(), nullptr};
  struct Fallback {
    std::filesystem::path folder;
  };
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, token.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Fallback> fallback(static_cast<Fallback*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) return g_variant_unref(reply);
        open_with_default(fallback->folder);
      },
      new Fallback{file.parent_path()});
  g_object_unref(bus);
}

std::string failure_words(const GError* error) {
  if (error && error->domain == WEBKIT_DOWNLOAD_ERROR) {
    if (error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER) return "The download was cancelled.";
    if (error->code == WEBKIT_DOWNLOAD_ERROR_DESTINATION) return "The file could not be written to the Downloads folder.";
  }
  return "The connection was lost before the file was complete.";
}

Downloads* state_of(gpointer data) { return static_cast<Downloads*>(data); }

Download* find(Downloads* state, WebKitDownload* download) {
  auto it = state->running.find(download);
  return it == state->running.end() ? nullptr : it->second.get();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  Downloads* state = state_of(data);
  Download* d = find(state, download);
  if (!d || d->foreign) {
    webkit_download_cancel(download);
    return TRUE;
  }
  d->folder = downloads_folder();
  // Made for the person when missing; private, as nothing else of theirs is in it yet.
  if (g_mkdir_with_parents(d->folder.c_str(), 0700) != 0) {
    d->failure = "The Downloads folder could not be created.";
    webkit_download_cancel(download);
    return TRUE;
  }
  const std::string safe = safe_download_name(suggested ? suggested : "");
  auto taken = [&](const std::string& candidate) {
    const auto final_path = d->folder / candidate;
    auto partial = final_path;
    partial += kPartialEnding;
    return state->reserved.contains(final_path) || present(final_path) || present(partial);
  };
  auto name = free_download_name(safe, taken);
  if (!name) {
    d->failure = "Too many files of that name are in the Downloads folder.";
    webkit_download_cancel(download);
    return TRUE;
  }
  d->name = *name;
  d->partial = d->folder / d->name;
  d->partial += kPartialEnding;
  state->reserved.insert(d->folder / d->name);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, file_uri(d->partial).c_str());
  return TRUE;
}

void on_created_destination(WebKitDownload* download, gchar*, gpointer data) {
  // What the service sends a person is theirs alone until they share it.
  if (Download* d = find(state_of(data), download)) ::chmod(d->partial.c_str(), 0600);
}

void on_received_data(WebKitDownload* download, guint64, gpointer data) {
  Downloads* state = state_of(data);
  Download* d = find(state, download);
  if (!d) return;
  d->received = webkit_download_get_received_data_length(download);
  WebKitURIResponse* response = webkit_download_get_response(download);
  d->total = response ? webkit_uri_response_get_content_length(response) : 0;
  state->update_launcher(false);
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  if (Download* d = find(state_of(data), download); d && !d->failure) d->failure = failure_words(error);
}

void on_finished(WebKitDownload* download, gpointer data) {
  Downloads* state = state_of(data);
  auto it = state->running.find(download);
  if (it == state->running.end()) return;
  std::unique_ptr<Download> d = std::move(it->second);
  state->running.erase(it);
  state->update_launcher(true);
  state->drop(*d);
  if (d->foreign || state->quitting) return;

  // A connection that ends early without an error still leaves an incomplete file.
  d->received = webkit_download_get_received_data_length(download);
  if (!d->failure && d->total > 0 && d->received < d->total)
    d->failure = "The connection was lost before the file was complete.";
  std::filesystem::path final_path = d->folder / d->name;
  if (!d->failure && !rename_no_replace(d->partial, final_path)) {
    // Another program took the name meanwhile: the next free one.
    auto name = free_download_name(d->name, [&](const std::string& c) { return present(d->folder / c); });
    if (name && rename_no_replace(d->partial, d->folder / *name)) {
      final_path = d->folder / *name;
    } else {
      d->failure = "The file could not be written to the Downloads folder.";
    }
  }
  const std::string shown = final_path.filename().string();
  if (d->failure) {
    g_unlink(d->partial.c_str());
    const std::string name = d->name.empty() ? "A file" : d->name;
    state->shell->show({name + " could not be downloaded", *d->failure, "transfer.error", {}, nullptr});
    return;
  }
  Notification notice{shown + " downloaded", "Saved in " + d->folder.filename().string(), "transfer.complete",
                      {{"default", "Open"}, {"open-folder", "Show in Folder"}}, nullptr};
  notice.on_action = [final_path](const std::string& action, const std::string& token) {
    if (action == "default") open_with_default(final_path);
    if (action == "open-folder") show_in_folder(final_path, token);
  };
  state->shell->show(std::move(notice));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  Downloads* state = state_of(data);
  auto d = std::make_unique<Download>();
  d->download = WEBKIT_DOWNLOAD(g_object_ref(download));
  // Judged by the document on screen, as a permission is: a load that is on its way is not
  // yet the page that offers the file.
  WebKitWebView* view = webkit_download_get_web_view(download);
  const bool main_view = state->host->main && view == state->host->main->web_view();
  const auto kind = host::classify_page_address(state->host->committed_address);
  d->foreign = !main_view || !(kind == host::PageKind::Service || kind == host::PageKind::Local);
  Download* raw = d.get();
  state->running.emplace(download, std::move(d));
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), state);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
  if (raw->foreign) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string target = address ? address : "";
    webkit_download_cancel(download);
    if (!target.empty() && state->hand_to_browser) state->hand_to_browser(target);
  }
}

}  // namespace

void DownloadsState::update_launcher(bool now) {
  const auto at = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  double received = 0, total = 0;
  for (const auto& [key, d] : running) {
    if (d->foreign) continue;
    ++count;
    // A download of unknown size counts as half done, so the bar still moves for the rest.
    received += d->total ? static_cast<double>(std::min(d->received, d->total)) : 0.5;
    total += d->total ? static_cast<double>(d->total) : 1.0;
  }
  if (!now && count > 0 && at < launcher_sent + kLauncherInterval) return;
  launcher_sent = at;
  shell->show_download_progress(count == 0 ? std::nullopt
                                           : std::optional(host::LauncherProgress{total > 0 ? received / total : 0, count}));
}

void DownloadsState::drop(Download& d) {
  if (!d.name.empty()) reserved.erase(d.folder / d.name);
  if (d.download) g_object_unref(d.download);
  d.download = nullptr;
}

std::shared_ptr<DownloadsState> install_downloads(host::Host::Impl& host, GtkDesktopShell& shell,
                                                  std::function<void(std::string_view)> hand_to_browser) {
  auto state = std::make_shared<DownloadsState>();
  state->host = &host;
  state->shell = &shell;
  state->hand_to_browser = std::move(hand_to_browser);
  if (!host.main) return state;
  WebKitWebContext* context = webkit_web_view_get_context(host.main->web_view());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), state.get());
  return state;
}

}  // namespace lumora::desktop
