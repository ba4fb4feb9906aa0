#include "updater/package_install.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <memory>

#include "config/config.h"

namespace lumora::updater {
namespace {

constexpr const char* kPackageKit = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
constexpr guint32 kExitSuccess = 1;  // PkExitEnum
constexpr guint32 kExitCancelled = 3;
// How long the old Lumora gets to end before the installation starts anyway.
constexpr int kWaitForLumoraMs = 30'000;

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

// What the transaction said before it finished.
struct Outcome {
  GMainLoop* loop = nullptr;
  bool finished = false;
  guint32 exit = 0;
  std::string error_details;
};

void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  if (g_strcmp0(signal, "ErrorCode") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    if (outcome->error_details.empty() && details) outcome->error_details = details;
  } else if (g_strcmp0(signal, "Finished") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 runtime = 0;
    g_variant_get(parameters, "(uu)", &outcome->exit, &runtime);
    outcome->finished = true;
    g_main_loop_quit(outcome->loop);
  }
}

std::string not_available_text() {
  return "This computer has no package service (PackageKit) that Lumora could ask to install the "
         "update. Install the new version of Lumora with your system's package manager.";
}

void wait_for_exit(pid_t pid) {
  if (pid <= 0) return;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd ended{fd, POLLIN, 0};
  while (::poll(&ended, 1, kWaitForLumoraMs) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

void notify(const std::string& summary, const std::string& body) {
  GError* raw = nullptr;
  Connection session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  Error error(raw);
  if (!session) return;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(config::kDesktopId).c_str()));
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
    const std::string_view value = argv[++i];
    if (option == "--quiet") {
      plan.package = value;
    } else if (option == "--after") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), plan.after);
      if (error != std::errc() || end != value.data() + value.size() || plan.after <= 0)
        return std::unexpected("--after needs a process id");
    } else {
      return std::unexpected("unknown option " + std::string(option));
    }
  }
  for (++i; i < argc; ++i) plan.restart.emplace_back(argv[i]);
  if (plan.package.empty() || !plan.package.is_absolute()) return std::unexpected("--quiet needs the package's full path");
  if (plan.restart.empty()) return std::unexpected("no program to start after the installation");
  return plan;
}

std::expected<void, std::string> install_with_packagekit(const std::filesystem::path& package) {
  GError* raw = nullptr;
  Connection system(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  Error error(raw);
  if (!system) return std::unexpected(not_available_text());

  raw = nullptr;
  Variant created(g_dbus_connection_call_sync(system.get(), kPackageKit, "/org/freedesktop/PackageKit", kPackageKit,
                                              "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &raw));
  error.reset(raw);
  if (!created) return std::unexpected(not_available_text());
  const gchar* path = nullptr;
  g_variant_get(created.get(), "(&o)", &path);
  const std::string transaction = path;

  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref);
  Outcome outcome;
  outcome.loop = loop.get();
  const guint subscription = g_dbus_connection_signal_subscribe(
      system.get(), nullptr, kTransaction, nullptr, transaction.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &on_transaction_signal, &outcome, nullptr);

  // Interactive: PackageKit lets polkit ask the person for the administrator's password.
  const gchar* hints[] = {"interactive=true", nullptr};
  raw = nullptr;
  Variant hinted(g_dbus_connection_call_sync(system.get(), kPackageKit, transaction.c_str(), kTransaction, "SetHints",
                                             g_variant_new("(^as)", hints), nullptr, G_DBUS_CALL_FLAGS_NONE, 30'000,
                                             nullptr, &raw));
  error.reset(raw);

  // No "only trusted" flag: a package file from the update is not signed by an apt
  // repository; its minisign signature was verified before it reached this program.
  const std::string file = package.string();
  const gchar* files[] = {file.c_str(), nullptr};
  raw = nullptr;
  Variant started(g_dbus_connection_call_sync(
      system.get(), kPackageKit, transaction.c_str(), kTransaction, "InstallFiles",
      g_variant_new("(t^as)", static_cast<guint64>(0), files), nullptr,
      G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, G_MAXINT, nullptr, &raw));
  error.reset(raw);
  std::string failure;
  if (!started) {
    failure = error && error->message ? error->message : "PackageKit refused the request";
  } else {
    g_main_loop_run(loop.get());
    if (outcome.exit == kExitCancelled)
      failure = "the installation was cancelled";
    else if (outcome.exit != kExitSuccess)
      failure = outcome.error_details.empty() ? "PackageKit could not install it" : outcome.error_details;
  }
  g_dbus_connection_signal_unsubscribe(system.get(), subscription);
  if (!failure.empty())
    return std::unexpected("The update was not installed (" + failure + "). Lumora keeps running the version you had; "
                           "it will offer the update again.");
  return {};
}

int run_update_installer(int argc, char** argv) {
  auto plan = read_install_plan(argc, argv);
  if (!plan) {
    std::fprintf(stderr, "lumora-update-installer: %s\n", plan.error().c_str());
    return 2;
  }
  wait_for_exit(plan->after);
  auto installed = install_with_packagekit(plan->package);
  std::error_code ignored;
  std::filesystem::remove_all(plan->package.parent_path(), ignored);
  if (!installed) {
    std::fprintf(stderr, "lumora-update-installer: %s\n", installed.error().c_str());
    notify("Lumora was not updated", installed.error());
  }
  std::vector<char*> arguments;
  for (auto& argument : plan->restart) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  ::execv(arguments[0], arguments.data());
  std::fprintf(stderr, "lumora-update-installer: could not start %s again\n", arguments[0]);
  return 1;
}

}  // namespace lumora::updater
