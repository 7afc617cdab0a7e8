#include "support/bus_services.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <future>

namespace test_support {

namespace {

// No service directories: nothing on this bus is activated, so a missing service stays missing.
constexpr const char* k_bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The daemon from the tools' search path: tests with installer fakes narrow PATH to the fakes.
std::string dbus_daemon_program() {
  const char* tools = std::getenv("VELTRIN_TEST_TOOL_PATH");
  if (!tools) tools = std::getenv("PATH");
  std::string path = tools ? tools : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/dbus-daemon";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "dbus-daemon";
}

GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!made) {
    ADD_FAILURE() << "cannot connect to " << address << ": " << error->message;
    g_error_free(error);
  }
  return made;
}

}  // namespace

PrivateBus::PrivateBus() {
  char pattern[] = "/tmp/private-bus-XXXXXX";
  if (!mkdtemp(pattern)) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  m_dir = pattern;
  std::string config = k_bus_config;
  config.replace(config.find("@DIR@"), 5, m_dir);
  const std::string config_file = m_dir + "/bus.conf";
  std::ofstream(config_file) << config;
  GError* error = nullptr;
  const std::string config_arg = "--config-file=" + config_file;
  m_daemon = g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error, dbus_daemon_program().c_str(), config_arg.c_str(),
                              "--nofork", "--print-address=1", nullptr);
  if (!m_daemon) {
    ADD_FAILURE() << "cannot start dbus-daemon: " << error->message;
    g_error_free(error);
    return;
  }
  GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_daemon));
  char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
  g_object_unref(lines);
  if (!line || !*line) {
    ADD_FAILURE() << "dbus-daemon printed no address";
  } else {
    m_address = line;
  }
  g_free(line);
}

PrivateBus::~PrivateBus() {
  if (m_connection) {
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
  }
  if (m_daemon) {
    g_subprocess_send_signal(m_daemon, SIGTERM);
    g_subprocess_wait(m_daemon, nullptr, nullptr);
    g_object_unref(m_daemon);
  }
  if (!m_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
}

GDBusConnection* PrivateBus::connection() {
  if (!m_connection && !m_address.empty()) m_connection = connect_to(m_address);
  return m_connection;
}

BusService::BusService(const std::string& address, const std::string& name, const std::string& path,
                       const std::string& interface_xml, Answer answer, Property property)
    : m_answer(std::move(answer)), m_property(std::move(property)) {
  m_context = g_main_context_new();
  m_loop = g_main_loop_new(m_context, FALSE);
  std::promise<void> started;
  auto running = started.get_future();
  m_thread = std::thread([&] {
    // Calls are dispatched in the context that was the thread's default at export.
    g_main_context_push_thread_default(m_context);
    GDBusConnection* bus = connect_to(address);
    guint registration = bus ? export_and_own(bus, name, path, interface_xml) : 0;
    started.set_value();  // the arguments are gone after this
    if (m_ready) g_main_loop_run(m_loop);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(m_context);
  });
  running.wait();
}

BusService::~BusService() {
  g_main_context_invoke(
      m_context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      m_loop);
  m_thread.join();
  g_main_loop_unref(m_loop);
  g_main_context_unref(m_context);
}

unsigned BusService::export_and_own(GDBusConnection* bus, const std::string& name, const std::string& path,
                                    const std::string& interface_xml) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml.c_str(), &error);
  if (!node) {
    ADD_FAILURE() << "bad interface XML: " << error->message;
    g_error_free(error);
    return 0;
  }
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<BusService*>(data);
        {
          std::lock_guard lock(self->m_mutex);
          self->m_calls.push_back({method, std::shared_ptr<GVariant>(g_variant_ref(parameters), g_variant_unref)});
        }
        g_dbus_method_invocation_return_value(invocation, self->m_answer ? self->m_answer(method, parameters) : nullptr);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error,
         gpointer data) -> GVariant* {
        auto* self = static_cast<BusService*>(data);
        GVariant* value = self->m_property ? self->m_property(property) : nullptr;
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return value;
      },
      nullptr,
      {}};
  const guint registration =
      g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!registration) {
    ADD_FAILURE() << "cannot export " << path << ": " << error->message;
    g_error_free(error);
    return 0;
  }
  // DO_NOT_QUEUE (4): the name is ours now, or the service is not ready.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  } else {
    ADD_FAILURE() << "cannot own " << name << ": " << error->message;
    g_error_free(error);
  }
  m_ready = result == 1;
  return registration;
}

std::vector<BusService::Call> BusService::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}


namespace {

constexpr const char* k_watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* k_notifications_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

WatcherStandIn::WatcherStandIn(const std::string& address, bool host_registered)
    : m_service(std::make_unique<BusService>(
          address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", k_watcher_xml,
          [](const std::string&, GVariant*) -> GVariant* { return nullptr; },
          [host_registered](const std::string& name) -> GVariant* {
            if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_registered);
            if (name == "ProtocolVersion") return g_variant_new_int32(0);
            if (name == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
            return nullptr;
          })) {}

NotificationsStandIn::NotificationsStandIn(const std::string& address)
    : m_service(std::make_unique<BusService>(
          address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", k_notifications_xml,
          [](const std::string& method, GVariant*) -> GVariant* {
            if (method == "Notify") return g_variant_new("(u)", 1u);
            static const char* const capabilities[] = {"body", nullptr};
            if (method == "GetCapabilities") return g_variant_new("(^as)", capabilities);
            if (method == "GetServerInformation") return g_variant_new("(ssss)", "stand-in", "test", "1", "1.2");
            return nullptr;
          },
          nullptr)) {}

std::vector<NotificationsStandIn::Notified> NotificationsStandIn::notified() const {
  std::vector<Notified> notified;
  for (const auto& call : m_service->calls()) {
    if (call.method != "Notify") continue;
    const char* app_name = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    g_variant_get(call.parameters.get(), "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &summary, &body,
                  nullptr, nullptr, nullptr);
    notified.push_back({app_name, summary, body});
  }
  return notified;
}

}  // namespace test_support
