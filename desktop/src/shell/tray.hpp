// The tray icon: an application indicator from a library loaded at run time, with a menu of
// plain items whose activations go to one handler. Main thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "base/gobject_ptr.hpp"
#include "base/result.hpp"
#include "shell/webview_window.hpp"

typedef struct _GtkWidget GtkWidget;

namespace shell {

struct MenuItem {
  std::string id;  // handed to the menu handler on activation
  std::string text;
};

// Fails on an empty id.
Result<MenuItem> make_menu_item(std::string id, std::string text);

struct TrayMenu {
  std::vector<MenuItem> items;  // shown in this order
};

// Fails when two items share an id.
Result<TrayMenu> make_tray_menu(std::vector<MenuItem> items);

inline constexpr std::array<const char*, 4> k_indicator_libraries = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
    "libappindicator3.so"};

// Opens the first of names that dlopen loads. The error is "Failed to load
// ayatana-appindicator3 or appindicator3 dynamic library" followed by one line per name tried,
// each the loader's own message.
Result<void*> open_first_library(std::span<const char* const> names);

// Opens the first of k_indicator_libraries that loads and keeps it open until exit; once one has
// loaded, later calls succeed at once. The error is that of open_first_library.
Result<void> load_indicator_library();

// Whether this desktop shows tray icons: a status-notifier watcher is on the session bus and
// reports a host. Asked anew each time (a host may come and go): one round trip to the bus, or at
// most k_tray_host_timeout_ms when the watcher does not answer, which counts as no host. No
// watcher is started for the question. Any thread.
inline constexpr int k_tray_host_timeout_ms = 250;
bool tray_host_shown();

class TrayIcon {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;

  // Loads the indicator library if need be, writes image as a PNG into a private directory
  // (first clearing those that ended processes left behind), and puts the icon with its menu
  // into the status area. remove() is registered as exit
  // cleanup of app. Fails when the library or one of its functions cannot be loaded or the
  // image cannot be written.
  static Result<std::shared_ptr<TrayIcon>> create(App& app, const RgbaImage& image,
                                                  const TrayMenu& menu, MenuHandler handler);

  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Takes the icon out of the status area and deletes its image directory. Idempotent.
  void remove();

  // The indicator's id, which names its D-Bus objects.
  const std::string& id() const { return m_id; }
  // The icon's PNG file, while the icon is up.
  const std::string& image_path() const { return m_image_path; }

 private:
  TrayIcon() = default;

  std::string m_id;
  std::string m_directory;
  std::string m_image_path;
  GObjectPtr<GObject> m_indicator;  // the library's AppIndicator
  GObjectPtr<GtkWidget> m_menu;     // GtkMenu, referenced while the icon lives
  std::shared_ptr<MenuHandler> m_handler;
};

// A status icon that a page makes: a status-notifier item of its own beside the application's
// tray, its image written into a private directory as the tray's is. The indicator library
// reports activations of menu items only, never clicks on the icon itself.
class StatusIcon {
 public:
  // Loads the indicator library if need be and puts the icon up with image and title; its D-Bus
  // objects are named after the program and the directory's unique suffix. Fails like
  // TrayIcon::create.
  static Result<std::shared_ptr<StatusIcon>> create(const RgbaImage& image, const std::string& title);

  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // Writes the image under a new name, which makes the status area load it again.
  Result<void> set_icon(const RgbaImage& image);
  // A GtkMenu (a floating one is sunk) shown by the icon; null shows none.
  void set_menu(GtkWidget* menu);
  void set_title(const std::string& title);
  // Status items of this library show no tooltip: the text becomes the icon's description.
  void set_tooltip(const std::string& text);
  void set_visible(bool visible);
  bool visible() const { return m_visible; }
  // Takes the icon off the bus and deletes its images and directory. Idempotent.
  void remove();

  const std::string& id() const { return m_id; }
  const std::string& image_path() const { return m_image_path; }

 private:
  StatusIcon() = default;

  std::string m_id;
  std::string m_directory;
  std::string m_image_path;
  std::string m_icon_name;
  std::string m_tooltip;
  unsigned m_images_written = 0;
  bool m_visible = true;
  GObjectPtr<GObject> m_indicator;
  GObjectPtr<GtkWidget> m_menu;  // GtkMenu, referenced while shown
};

}  // namespace shell
