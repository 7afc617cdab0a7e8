// Desktop notifications: a plain call to the session's notification service, which needs no bus
// name of ours (the application owns none). Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace shell {

struct Notification {
  std::string app_name;
  std::string icon;           // a theme icon name, or empty
  std::string desktop_entry;  // the launcher's id without ".desktop", or empty
  std::string summary;
  std::string body;
};

// How long a notification service may take to answer; an activated one starts first.
inline constexpr int k_notification_timeout_ms = 5000;

// Sends notification through org.freedesktop.Notifications on bus and waits for the answer.
// Returns the service's id for it; fails with the bus's message (no service, no answer in
// k_notification_timeout_ms). Blocking: call it from a worker thread.
Result<std::uint32_t> send_notification(GDBusConnection* bus, const Notification& notification);

}  // namespace shell
