// The running Lumora's name on the session bus, and a later launch's request to it.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/instance.h"
#include "host/host.h"

namespace lumora::desktop {
namespace {

constexpr const char* kObjectPath = "/lumora/desktop/Instance";
constexpr const char* kInterface = "lumora.desktop.Instance";
constexpr const char* kIntrospection =
    "<node><interface name='lumora.desktop.Instance'>"
    "<method name='Raise'><arg type='s' name='activation_token' direction='in'/></method>"
    "</interface></node>";

// A running Lumora takes its name right after its window is built, well within this even
// on a loaded machine; a later launch waits that long for it before it gives up.
constexpr auto kWaitForName = std::chrono::seconds(10);
constexpr auto kRetryEvery = std::chrono::milliseconds(100);
constexpr int kCallTimeoutMs = 5000;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The bus the environment names, never one started for us.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

const GDBusConnectionFlags kBusFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

std::string activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* token = std::getenv(name); token && *token) return token;
  return {};
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Raise") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar* token = nullptr;
  g_variant_get(parameters, "(&s)", &token);
  static_cast<host::Host*>(data)->raise_main_window(token ? token : "");
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

struct Serving {
  host::Host* host;
  std::string bus_name;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Serving> serving(static_cast<Serving*>(data));
  GError* raw = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &raw);
  ErrorPtr error(raw);
  if (!connection) return;  // no bus after all: later launches say so themselves
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Registered before the name is taken, so whoever finds the name finds the method.
  const guint id = g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0], &kVTable,
                                                     serving->host, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    g_object_unref(connection);
    return;
  }
  // The connection stays for the life of the process: it carries the name.
  g_bus_own_name_on_connection(connection, serving->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                               nullptr, nullptr, nullptr);
}

}  // namespace

std::string instance_bus_name(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_folder, ec);
  if (ec) folder = data_folder;
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
  // A name element may not start with a digit.
  std::string name = "lumora.desktop.Folder_" + std::string(digest, 16);
  g_free(digest);
  return name;
}

bool ask_running_instance_to_raise(const std::string& bus_name) {
  const std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* raw = nullptr;
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags, nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (!connection) return false;
  const std::string token = activation_token();
  const auto deadline = std::chrono::steady_clock::now() + kWaitForName;
  bool raised = false;
  while (true) {
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, bus_name.c_str(), kObjectPath, kInterface, "Raise",
                                                  g_variant_new("(s)", token.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw);
    error.reset(raw);
    if (reply) {
      g_variant_unref(reply);
      raised = true;
      break;
    }
    // Nobody owns the name yet: the running Lumora may still be starting.
    const bool not_there_yet = error && error->domain == G_DBUS_ERROR &&
                               (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                error->code == G_DBUS_ERROR_UNKNOWN_OBJECT);
    if (!not_there_yet || std::chrono::steady_clock::now() + kRetryEvery > deadline) break;
    std::this_thread::sleep_for(kRetryEvery);
  }
  g_object_unref(connection);
  return raised;
}

void serve_later_launches(host::Host& host, const std::string& bus_name) {
  const std::string address = session_bus_address();
  if (address.empty()) return;
  g_dbus_connection_new_for_address(address.c_str(), kBusFlags, nullptr, nullptr, on_connected,
                                    new Serving{&host, bus_name});
}

}  // namespace lumora::desktop
