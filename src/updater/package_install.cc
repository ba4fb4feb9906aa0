/*
 * Installs a downloaded package from a separate process while Lumora is closed, then starts Lumora
 * again. The command line gives the package, the process to wait for, a time limit and the program
 * to restart. The installation is a PackageKit transaction on the system bus; its signals are
 * handled on a GLib main loop and collected in one Outcome that the waiting code reads. After a
 * failure the person is notified, and the restart takes place whether or not the installation
 * worked.
 */
#include "updater/package_install.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <memory>

#include "config/config.h"

namespace lumora::updater {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackageKit = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
constexpr guint32 kExitSuccess = 1;  // PkExitEnum
constexpr guint32 kExitCancelled = 3;
constexpr guint32 kStatusWaitingForLock = 30;  // PkStatusEnum
// How long one call to PackageKit may take to be answered, and a cancelled transaction to end.
constexpr std::chrono::milliseconds kCallLimit{30'000};
// Counted on top of the caller's wait limit, as it starts only after that has passed.
constexpr std::chrono::milliseconds kCancelLimit{15'000};
// How long the old Lumora gets to end before the installation starts anyway.
constexpr int kWaitForLumoraMs = 30'000;

// unique_ptr skips its deleter for null, so these never hand null to the GLib functions, which do
// not all accept it.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// What the transaction said before it finished, and why the wait for it ended.
struct Outcome {
  // Borrowed: install_with_packagekit owns the loop, and the callbacks only ask it to quit.
  GMainLoop* loop = nullptr;
  bool finished = false;
  // Means something only once `finished` is true; before that it is just the initial 0.
  guint32 exit = 0;
  guint32 status = 0;  // PkStatusEnum, the latest the transaction reported
  std::string error_details;
  bool service_gone = false;
  bool out_of_time = false;
};

// Serves both subscriptions. The type of the parameters is tested before each unpacking, because
// g_variant_get requires the format to match the value. Signals of other names or shapes are
// ignored.
void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  if (g_strcmp0(signal, "ErrorCode") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    // "&s" lends a pointer into `parameters`, so the text is copied. Only the first non-empty
    // message is kept; later ones do not replace it.
    if (outcome->error_details.empty() && details) outcome->error_details = details;
  } else if (g_strcmp0(signal, "Finished") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 runtime = 0;
    g_variant_get(parameters, "(uu)", &outcome->exit, &runtime);
    outcome->finished = true;
    g_main_loop_quit(outcome->loop);
  } else if (g_strcmp0(signal, "PropertiesChanged") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    // Child 1 is the dictionary of changed properties. It comes back as a new reference, which
    // Variant releases.
    Variant changed(g_variant_get_child_value(parameters, 1));
    guint32 status = 0;
    // The lookup fails if Status is absent or of another type, and then the last known status
    // stays.
    if (g_variant_lookup(changed.get(), "Status", "u", &status)) outcome->status = status;
  }
}

void on_service_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  // A daemon may leave the bus once its work is done, and that must not turn a finished
  // transaction into a failure.
  if (outcome->finished) return;
  outcome->service_gone = true;
  g_main_loop_quit(outcome->loop);
}

gboolean on_wait_limit(gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  outcome->out_of_time = true;
  g_main_loop_quit(outcome->loop);
  // GLib drops the timer through this return value, which is why wait_for_outcome must not remove
  // it again.
  return G_SOURCE_REMOVE;
}

// Runs the loop until the transaction finishes, PackageKit leaves the bus, or `limit` passes.
void wait_for_outcome(Outcome& outcome, std::chrono::milliseconds limit) {
  // Cleared because the same Outcome is waited on a second time after a cancellation.
  outcome.out_of_time = false;
  const guint timer = g_timeout_add(static_cast<guint>(limit.count()), &on_wait_limit, &outcome);
  // The callbacks run only inside this call. Signals that arrive during the blocking D-Bus calls
  // stay queued until the loop runs.
  g_main_loop_run(outcome.loop);
  if (!outcome.out_of_time) g_source_remove(timer);
}

std::string minutes_text(std::chrono::seconds limit) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  // Whole minutes are cut, not rounded: 150 seconds reads "2 minutes", while 90 seconds would be 1
  // and is given as "90 seconds".
  if (minutes >= 2) return std::to_string(minutes) + " minutes";
  return std::to_string(limit.count()) + " seconds";
}

std::string not_available_text() {
  return "This computer has no package service (PackageKit) that Lumora could ask to install the "
         "update. Install the new version of Lumora with your system's package manager.";
}

void wait_for_exit(pid_t pid) {
  if (pid <= 0) return;
  // A pidfd can be polled for the end of a process that is not a child of this one, which waitpid
  // cannot do.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd ended{fd, POLLIN, 0};
  // A signal restarts the poll with the full limit. A timeout returns 0 and also leaves the loop,
  // so the installation goes ahead.
  while (::poll(&ended, 1, kWaitForLumoraMs) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// Best effort: without a session bus or a notification service nothing is shown and the caller is
// not told. The same text has already gone to stderr.
void notify(const std::string& summary, const std::string& body) {
  GError* raw = nullptr;
  Connection session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  Error error(raw);
  if (!session) return;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(config::kDesktopId).c_str()));
  // GLib wants the error pointer to be null before each call that may set it. The earlier error is
  // owned by `error`, so nothing is lost by clearing the raw pointer.
  raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      session.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", std::string(config::kProductName).c_str(), 0u,
                    std::string(config::kDesktopId).c_str(), summary.c_str(), body.c_str(), &actions, &hints, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  error.reset(raw);
}

}  // namespace

std::expected<InstallPlan, std::string> read_install_plan(int argc, char** argv) {
  InstallPlan plan;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--") break;
    if (i + 1 >= argc) return std::unexpected("missing value after " + std::string(option));
    // Each option takes the next argument as its value, whatever it looks like, so even a "--"
    // directly after an option is consumed as a value.
    const std::string_view value = argv[++i];
    if (option == "--quiet") {
      plan.package = value;
    } else if (option == "--after") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), plan.after);
      // The whole text must be a number: "12x" parses as 12 but stops before the end and is
      // refused, as are zero and negative ids.
      if (error != std::errc() || end != value.data() + value.size() || plan.after <= 0)
        return std::unexpected("--after needs a process id");
    } else if (option == "--wait-limit") {
      int seconds = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The upper bound of 86400 seconds also keeps the later conversion to milliseconds,
      // 86,400,000, within an int.
      if (error != std::errc() || end != value.data() + value.size() || seconds <= 0 || seconds > 24 * 3600)
        return std::unexpected("--wait-limit needs a number of seconds");
      plan.wait_limit = std::chrono::seconds(seconds);
    } else {
      return std::unexpected("unknown option " + std::string(option));
    }
  }
  // Steps over the "--". If there was none, i is already argc, nothing is collected and the test
  // for an empty restart command below refuses the call.
  for (++i; i < argc; ++i) plan.restart.emplace_back(argv[i]);
  // The path is handed to another process, for which a relative one would have no clear meaning.
  if (plan.package.empty() || !plan.package.is_absolute()) return std::unexpected("--quiet needs the package's full path");
  if (plan.restart.empty()) return std::unexpected("no program to start after the installation");
  return plan;
}

std::expected<void, std::string> install_with_packagekit(const std::filesystem::path& package,
                                                        std::chrono::seconds wait_limit) {
  GError* raw = nullptr;
  Connection system(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  Error error(raw);
  if (!system) return std::unexpected(not_available_text());
  // The shorter of the two: a limit of 10 seconds gives 10000 ms, one of 600 seconds gives 30000
  // ms.
  const int call_limit_ms = static_cast<int>(std::min<std::chrono::milliseconds>(wait_limit, kCallLimit).count());

  raw = nullptr;
  Variant created(g_dbus_connection_call_sync(system.get(), kPackageKit, "/org/freedesktop/PackageKit", kPackageKit,
                                              "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr, &raw));
  error.reset(raw);
  if (!created) return std::unexpected(not_available_text());
  const gchar* path = nullptr;
  g_variant_get(created.get(), "(&o)", &path);
  // Copied, since "&o" only lends a pointer into the reply.
  const std::string transaction = path;

  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref);
  // The callbacks hold a pointer to this local object, so every path after the subscriptions has
  // to reach the unsubscribing at the end; there is no early return in between.
  Outcome outcome;
  outcome.loop = loop.get();
  // Subscribed before the transaction can run, so that nothing it says is missed: the bus
  // handles this connection's AddMatch before the calls that follow it.
  const guint signals = g_dbus_connection_signal_subscribe(system.get(), nullptr, kTransaction, nullptr,
                                                           transaction.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &on_transaction_signal, &outcome, nullptr);
  // Property changes come from another interface than the transaction's own signals and need their
  // own subscription. The argument filter limits it to properties of the transaction interface.
  const guint properties = g_dbus_connection_signal_subscribe(
      system.get(), nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", transaction.c_str(), kTransaction,
      G_DBUS_SIGNAL_FLAGS_NONE, &on_transaction_signal, &outcome, nullptr);
  // A transaction whose daemon went away (it crashed, or was stopped) never says Finished.
  const guint watch = g_bus_watch_name_on_connection(system.get(), kPackageKit, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                     &on_service_vanished, &outcome, nullptr);

  // Interactive: PackageKit lets polkit ask the person for the administrator's password.
  const gchar* hints[] = {"interactive=true", nullptr};
  raw = nullptr;
  Variant hinted(g_dbus_connection_call_sync(system.get(), kPackageKit, transaction.c_str(), kTransaction, "SetHints",
                                             g_variant_new("(^as)", hints), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                             call_limit_ms, nullptr, &raw));
  // The result is not examined: if the hint is refused, the installation is still attempted.
  error.reset(raw);

  // No "only trusted" flag: a package file from the update is not signed by an apt
  // repository; its minisign signature was verified before it reached this program.
  const std::string file = package.string();
  const gchar* files[] = {file.c_str(), nullptr};
  // The call below may use up part of the limit before it is answered, so its duration is measured
  // and taken off the wait that follows.
  const auto started_at = std::chrono::steady_clock::now();
  raw = nullptr;
  Variant started(g_dbus_connection_call_sync(
      system.get(), kPackageKit, transaction.c_str(), kTransaction, "InstallFiles",
      g_variant_new("(t^as)", static_cast<guint64>(0), files), nullptr,
      G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, static_cast<int>(std::chrono::milliseconds(wait_limit).count()),
      nullptr, &raw));
  error.reset(raw);
  std::string failure;
  if (!started) {
    failure = error && error->message ? error->message : "PackageKit refused the request";
  } else {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    // With a limit of 600 seconds and an answer after 45, 555 remain. The floor of 0 matters
    // because a negative value would become a huge unsigned timeout.
    wait_for_outcome(outcome, std::max<std::chrono::milliseconds>(std::chrono::milliseconds(wait_limit) - spent, 0ms));
    if (outcome.out_of_time) {
      // Read before cancelling, because signals handled during the second wait can replace the
      // status.
      const bool locked_out = outcome.status == kStatusWaitingForLock;
      // Cancelled, so that PackageKit does not install it later behind the old Lumora's back.
      raw = nullptr;
      Variant cancelled(g_dbus_connection_call_sync(system.get(), kPackageKit, transaction.c_str(), kTransaction,
                                                    "Cancel", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, call_limit_ms,
                                                    nullptr, &raw));
      error.reset(raw);
      // Skipped if the end was already seen, for instance in the same loop pass as the timer; no
      // further signal would come and the whole cancel limit would be spent.
      if (!outcome.finished && !outcome.service_gone) wait_for_outcome(outcome, kCancelLimit);
      // Cancel may come too late, so the exit code decides: a transaction that ended in success
      // counts as installed.
      if (outcome.finished && outcome.exit == kExitSuccess) {
        failure.clear();  // it finished in the very last moment
      } else if (locked_out) {
        failure = "another program kept the package manager busy for " + minutes_text(wait_limit) +
                  "; try again once it is done";
      } else {
        failure = "PackageKit did not finish within " + minutes_text(wait_limit);
      }
    } else if (outcome.service_gone) {
      failure = "the package service (PackageKit) stopped before the installation finished";
    } else if (outcome.exit == kExitCancelled) {
      failure = "the installation was cancelled";
    } else if (outcome.exit != kExitSuccess) {
      failure = outcome.error_details.empty() ? "PackageKit could not install it" : outcome.error_details;
    }
  }
  // Ends the watch and both subscriptions while `outcome` and the loop still exist, as the
  // callbacks use them.
  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(system.get(), properties);
  g_dbus_connection_signal_unsubscribe(system.get(), signals);
  // An empty `failure` is the sign of success, so each failing branch above has to set a text.
  if (!failure.empty())
    return std::unexpected("The update was not installed (" + failure + "). Lumora keeps running the version you had; "
                           "it will offer the update again.");
  return {};
}

int run_update_installer(int argc, char** argv) {
  auto plan = read_install_plan(argc, argv);
  if (!plan) {
    std::fprintf(stderr, "lumora-update-installer: %s\n", plan.error().c_str());
    // Without a valid plan there is no known program to restart, so this is the one failure that
    // ends without trying to start Lumora.
    return 2;
  }
  wait_for_exit(plan->after);
  auto installed = install_with_packagekit(plan->package, plan->wait_limit);
  std::error_code ignored;
  // Removes the whole folder around the package after success and failure alike, so the package
  // must lie in a folder of its own. An error here does not hold up the restart.
  std::filesystem::remove_all(plan->package.parent_path(), ignored);
  if (!installed) {
    std::fprintf(stderr, "lumora-update-installer: %s\n", installed.error().c_str());
    notify("Lumora was not updated", installed.error());
  }
  std::vector<char*> arguments;
  // The pointers refer to the strings in plan->restart, which must stay unchanged until execv; the
  // list has to end in a null pointer.
  for (auto& argument : plan->restart) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  ::execv(arguments[0], arguments.data());
  // Reached only when execv failed, because on success it replaces this process and does not
  // return.
  std::fprintf(stderr, "lumora-update-installer: could not start %s again\n", arguments[0]);
  return 1;
}

}  // namespace lumora::updater
