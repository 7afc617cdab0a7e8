#include "shell/notification.hpp"

#include <gio/gio.h>

#include "base/gobject_ptr.hpp"

namespace shell {

Result<std::uint32_t> send_notification(GDBusConnection* bus, const Notification& notification) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!notification.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(notification.desktop_entry.c_str()));
  }
  const char* const no_actions[] = {nullptr};
  GError* raw_error = nullptr;
  // -1: the service's own expiry.
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susss^asa{sv}i)", notification.app_name.c_str(), 0u, notification.icon.c_str(),
                    notification.summary.c_str(), notification.body.c_str(), no_actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, k_notification_timeout_ms, nullptr, &raw_error));
  if (!reply) return take_error(raw_error);
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return std::uint32_t{id};
}

}  // namespace shell
