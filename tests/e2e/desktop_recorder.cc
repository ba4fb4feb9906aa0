// The desktop's listening side for end-to-end tests: a notification service that owns
// org.freedesktop.Notifications on the test's session bus, a file manager that owns
// org.freedesktop.FileManager1 and only writes down what it is asked to show, and a dock
// that hears every com.canonical.Unity.LauncherEntry "Update". Everything it hears goes to a
// JSON-lines file (argv[1]). Once it owns both names it writes "ready" on descriptor 3.
//
// A test clicks a notification through its own method:
//   dbus-send --session --dest=org.freedesktop.Notifications /org/freedesktop/Notifications
//     app.lumora.test.DesktopRecorder.Invoke uint32:<id> string:default
// which emits ActionInvoked(id, action) from the service's connection, as a real service does.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/json.h"

namespace {

using lumora::Json;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// GDBus checks each incoming call against these signatures and refuses a mismatch or an undeclared
// method itself, so on_call() may unpack its arguments without checking their types.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="app.lumora.test.DesktopRecorder">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

// Points at the stream on main()'s stack, and is set before any handler is registered. The stream
// outlives the handlers because they run only inside the loop that main() waits in.
std::ofstream* records = nullptr;
// Raised before use, so the first notification gets id 1 and the specification's invalid id 0 is
// not the first one handed out.
guint32 last_id = 0;

void record(Json line) {
  *records << lumora::to_json_text(line) << "\n";
  // The test reads the file while this process still runs, so a line must not wait in the stream's
  // buffer.
  records->flush();
}

// Converts by runtime type and calls itself for variants and dictionary members, so wrapping
// disappears: a dictionary holding "count" as an int64 3 becomes {"count": 3}.
Json to_json(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    Json out = to_json(inner);
    g_variant_unref(inner);
    return out;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::string(g_variant_get_string(value, nullptr));
  // gboolean is a plain int; without the cast the record would hold 1 instead of true.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{sv}"))) {
    Json out = Json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* key;
    GVariant* member;
    // The "&s" key is borrowed from the dictionary and must not be freed. The "v" hands over a new
    // reference to the value inside the variant, which is why each member is released.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &member)) {
      out[key] = to_json(member);
      g_variant_unref(member);
    }
    return out;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    Json out = Json::array();
    gsize length = 0;
    // Only the array is newly allocated; the strings still belong to the value, so g_free() and
    // not g_strfreev() is right.
    const gchar** strings = g_variant_get_strv(value, &length);
    for (gsize i = 0; i < length; ++i) out.push_back(strings[i]);
    g_free(strings);
    return out;
  }
  // A type with no case above is kept as printed text with its type annotations, so a test sees
  // that something arrived instead of losing it.
  gchar* text = g_variant_print(value, TRUE);
  Json out = std::string("unhandled: ") + text;
  g_free(text);
  return out;
}

// Serves all three interfaces and picks the branch by method name alone, which works because no
// two of them share a name. Each branch must answer the invocation exactly once, or the caller
// waits until its timeout.
void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "lumora-e2e-recorder", "lumora", "1", "1.2"));
  } else if (name == "Notify") {
    const guint32 id = ++last_id;
    Json line = {{"kind", "notify"}, {"id", id}, {"sender", sender}};
    // The names follow the order of Notify's input arguments, as the index picks both: 0 is
    // app_name and 6 is the a{sv} hints.
    const char* names[] = {"app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
                           "expire_timeout"};
    for (gsize i = 0; i < G_N_ELEMENTS(names); ++i) {
      GVariant* member = g_variant_get_child_value(parameters, i);
      line[names[i]] = to_json(member);
      g_variant_unref(member);
    }
    // Written before the reply, so a caller that has its id can count on the record being in the
    // file.
    record(std::move(line));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    record({{"kind", "close"}, {"id", id}, {"sender", sender}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Reason 3: closed by a call to CloseNotification.
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
  } else if (name == "ShowItems") {
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    const gchar* startup_id = nullptr;
    // Borrowed from the parameters, which stay alive for the whole call; the child value fetched
    // above is a reference of its own and is released.
    g_variant_get_child(parameters, 1, "&s", &startup_id);
    record({{"kind", "show_items"}, {"uris", to_json(uris)}, {"startup_id", startup_id}, {"sender", sender}});
    g_variant_unref(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Invoke") {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    record({{"kind", "invoke"}, {"id", id}, {"action", action}});
    // Emitted before the reply. Messages from one connection keep their order, so once the caller
    // has its answer the click is already on its way to the listeners.
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // Reached only when a method is added to the introspection text without a branch here.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Runs for this signal from any sender and any object path. The monotonic time in microseconds
// lets a test measure the gap between two updates whatever happens to the wall clock.
void on_launcher_update(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
  Json line = {{"kind", "launcher"}, {"sender", sender}, {"path", path}, {"monotonic_us", g_get_monotonic_time()}};
  // Signals are not checked against any introspection data, so the signature is tested before the
  // children are taken out; another signature is recorded by its type string.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) {
    GVariant* uri = g_variant_get_child_value(parameters, 0);
    GVariant* properties = g_variant_get_child_value(parameters, 1);
    line["app_uri"] = to_json(uri);
    line["properties"] = to_json(properties);
    g_variant_unref(uri);
    g_variant_unref(properties);
  } else {
    line["unexpected_signature"] = g_variant_get_type_string(parameters);
  }
  record(std::move(line));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RECORDS.jsonl\n", argv[0]);
    return 2;
  }
  // Opened for appending, so records already in the file are kept.
  std::ofstream out(argv[1], std::ios::app);
  records = &out;

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) {
    std::fprintf(stderr, "bad introspection: %s\n", error->message);
    return 1;
  }
  const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface) {
    // The file manager's interface has its own object path; the other two share the notification
    // path, which is where Invoke is called.
    const bool file_manager = g_strcmp0((*interface)->name, kFileManager) == 0;
    if (!g_dbus_connection_register_object(bus, file_manager ? kFileManagerPath : kPath, *interface, &vtable, nullptr,
                                           nullptr, &error)) {
      std::fprintf(stderr, "cannot register: %s\n", error->message);
      return 1;
    }
  }
  g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_launcher_update, nullptr, nullptr);

  // The names are requested after the objects are registered, so whoever sees a name owned can
  // already call its methods.
  for (const char* name : {kName, kFileManager}) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call itself failed. No RequestName answer is 0, so a failed call and a name
    // owned by somebody else take the same way out.
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    if (answer != 1 /* PRIMARY_OWNER */) {
      std::fprintf(stderr, "could not own %s\n", name);
      return 1;
    }
  }
  // The subscription's match rule reaches the bus before this answer, so nothing sent after
  // "ready" is missed.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  // The descriptor must be inherited from the starter: without it the write fails and the program
  // exits with 1.
  if (::write(3, "ready\n", 6) != 6) return 1;
  ::close(3);

  // Handlers run on this loop in this one thread, so the stream and the id counter need no lock.
  // Nothing here quits the loop; the process runs until it is ended from outside.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
