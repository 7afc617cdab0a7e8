// A session bus of a test's own and small services on it that stand in for the desktop's: the
// status-notifier watcher of a tray host and the notification service. Each service runs on a
// thread of its own, so that it answers while the test blocks in a call or waits on its own loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSubprocess GSubprocess;

namespace test_support {

// A dbus-daemon of the test's own, with nothing to activate. Ended with the object.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start (a test failure has said why).
  const std::string& address() const { return m_address; }
  // A connection of the test's own to it, made on first use; null without the daemon.
  GDBusConnection* connection();

 private:
  std::string m_dir;
  GSubprocess* m_daemon = nullptr;
  std::string m_address;
  GDBusConnection* m_connection = nullptr;
};

// One object at path with one interface (introspection XML), under a well-known name. Calls are
// recorded and answered by answer (the reply's tuple, or null for an empty one); properties are
// read through property (a new or floating value).
class BusService {
 public:
  struct Call {
    std::string method;
    std::shared_ptr<GVariant> parameters;
  };
  using Answer = std::function<GVariant*(const std::string& method, GVariant* parameters)>;
  using Property = std::function<GVariant*(const std::string& name)>;

  // Connects to address and owns name before it returns; ready() says whether that worked.
  BusService(const std::string& address, const std::string& name, const std::string& path,
             const std::string& interface_xml, Answer answer, Property property);
  // Leaves the bus, which gives the name up.
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool ready() const { return m_ready; }
  std::vector<Call> calls() const;

 private:
  // Exports the object and asks for the name on the service's thread; the registration, or 0.
  unsigned export_and_own(GDBusConnection* bus, const std::string& name, const std::string& path,
                          const std::string& interface_xml);

  Answer m_answer;
  Property m_property;
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  bool m_ready = false;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;
};

// org.kde.StatusNotifierWatcher, as a tray host's desktop runs it; accepts every item and host.
class WatcherStandIn {
 public:
  WatcherStandIn(const std::string& address, bool host_registered);
  bool ready() const { return m_service->ready(); }

 private:
  std::unique_ptr<BusService> m_service;
};

// org.freedesktop.Notifications; records each Notify.
class NotificationsStandIn {
 public:
  struct Notified {
    std::string app_name;
    std::string summary;
    std::string body;
  };
  explicit NotificationsStandIn(const std::string& address);
  bool ready() const { return m_service->ready(); }
  std::vector<Notified> notified() const;

 private:
  std::unique_ptr<BusService> m_service;
};

}  // namespace test_support
