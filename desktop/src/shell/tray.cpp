#include "shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

#include "shell/image.hpp"
#include "shell/main_thread.hpp"
#include "base/user_places.hpp"

namespace shell {

namespace {

// Both trays keep one image file in a private directory; removing them leaves nothing behind.
void remove_icon_files(std::string& image_path, std::string& directory) {
  // The image goes before the directory because rmdir refuses one that still holds files. Clearing
  // both strings turns a second call into a no-op.
  if (!image_path.empty()) {
    ::unlink(image_path.c_str());
    image_path.clear();
  }
  if (!directory.empty()) {
    ::rmdir(directory.c_str());
    directory.clear();
  }
}


// The library's own enum values, which we cannot take from its header at run time.
constexpr int k_category_application_status = 0;
constexpr int k_status_passive = 0;
constexpr int k_status_active = 1;

using IndicatorNewWithPath = void* (*)(const char* id, const char* icon_name, int category,
                                       const char* icon_theme_path);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetText = void (*)(void* indicator, const char* text);
using IndicatorSetIconFull = void (*)(void* indicator, const char* icon_name, const char* description);

// Filled completely or not at all: indicator_api returns an error when one lookup fails, so
// callers holding a table need no null checks.
struct IndicatorApi {
  IndicatorNewWithPath new_with_path = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetText set_title = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
};

// The library stays open until exit: the indicator's objects and types come from it. Process-wide
// by nature: a loaded library belongs to the process, and dlopen gives every caller the same copy.
void* g_indicator_library = nullptr;

// The bare name, without extension, goes to the library, which finds the file through the theme
// path; the PNG on disk is this name plus ".png".
constexpr const char* k_icon_name = "tray-icon";

Result<void*> symbol(void* library, const char* name) {
  // Clears an error left by an earlier dl call, so the text read after a failed dlsym belongs to
  // this lookup.
  dlerror();
  void* found = dlsym(library, name);
  if (!found) {
    const char* why = dlerror();
    return fail(std::string("failed to load the indicator function ") + name + ": " +
                (why ? why : "not found"));
  }
  return found;
}

// Loads the library on first use and looks the functions up anew on each call; only the handle is
// cached. Callers that merely update an existing icon skip the update when this fails.
Result<IndicatorApi> indicator_api() {
  if (auto loaded = load_indicator_library(); !loaded) return loaded.error();
  IndicatorApi api;
  auto new_with_path = symbol(g_indicator_library, "app_indicator_new_with_path");
  if (!new_with_path) return new_with_path.error();
  auto set_status = symbol(g_indicator_library, "app_indicator_set_status");
  if (!set_status) return set_status.error();
  auto set_menu = symbol(g_indicator_library, "app_indicator_set_menu");
  if (!set_menu) return set_menu.error();
  api.new_with_path = reinterpret_cast<IndicatorNewWithPath>(*new_with_path);
  api.set_status = reinterpret_cast<IndicatorSetStatus>(*set_status);
  api.set_menu = reinterpret_cast<IndicatorSetMenu>(*set_menu);
  auto set_title = symbol(g_indicator_library, "app_indicator_set_title");
  if (!set_title) return set_title.error();
  auto set_icon_full = symbol(g_indicator_library, "app_indicator_set_icon_full");
  if (!set_icon_full) return set_icon_full.error();
  api.set_title = reinterpret_cast<IndicatorSetText>(*set_title);
  api.set_icon_full = reinterpret_cast<IndicatorSetIconFull>(*set_icon_full);
  return api;
}

// Without a StatusNotifierWatcher the indicator library falls back to a status icon and looks
// for the icon directory in the default icon theme's search path, reading past the end of that
// list when the directory is not in it. Putting it there first keeps the search in bounds.
GObject* new_indicator(const IndicatorApi& api, const std::string& id, const std::string& icon_name,
                       const std::string& directory) {
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), directory.c_str());
  return static_cast<GObject*>(
      api.new_with_path(id.c_str(), icon_name.c_str(), k_category_application_status, directory.c_str()));
}

// A process that ended without its exit cleanup (a signal, a fatal error) left its directory
// behind; the pid in the name tells whose it was. Only our own directories of ended processes go.
void remove_abandoned_directories(const std::string& base) {
  const GDirPtr dir(g_dir_open(base.c_str(), 0, nullptr));
  if (!dir) return;
  while (const char* name = g_dir_read_name(dir.get())) {
    std::string_view rest(name);
    if (rest.substr(0, k_tray_icon_folder_prefix.size()) != k_tray_icon_folder_prefix) continue;
    rest.remove_prefix(k_tray_icon_folder_prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    const std::string pid_text(rest.substr(0, dash));
    char* end = nullptr;
    const long pid = std::strtol(pid_text.c_str(), &end, 10);
    if (*end != '\0' || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = base + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
    // Status icons of pages change their image's name with each image, so every file goes.
    if (const GDirPtr images(g_dir_open(path.c_str(), 0, nullptr)); images) {
      while (const char* image = g_dir_read_name(images.get())) ::unlink((path + "/" + image).c_str());
    }
    ::rmdir(path.c_str());
  }
}

// A directory only we can read: the user's runtime directory when there is one.
Result<std::string> make_private_directory() {
  const std::string base = tray_icons_dir();
  remove_abandoned_directories(base);
  std::string pattern = base + "/" + std::string(k_tray_icon_folder_prefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    return errno_error(errno).context("failed to create the tray icon directory in " + base);
  }
  return pattern;
}

Result<void> write_png(const RgbaImage& image, const std::string& path) {
  // Four bytes per pixel: a 16 by 16 image needs exactly 1024. Widening to size_t before
  // multiplying keeps large dimensions from wrapping in a narrower type.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return fail("the tray icon's pixels do not match its size");
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(image_pixbuf(image).get(), path.c_str(), "png", &error, nullptr)) {
    return take_error(error).context("failed to write the tray icon " + path);
  }
  return {};
}

// Owned by the signal connection of one menu item. The weak reference lets remove() switch the
// handler off even if an item outlives the tray.
struct Activation {
  std::weak_ptr<TrayIcon::MenuHandler> handler;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  // Copy first: the handler may remove the tray, and with it this item.
  if (auto handler = activation->handler.lock()) {
    // The locked pointer keeps the handler alive during the call, but the activation itself may be
    // freed with its item, hence the copied id.
    const std::string id = activation->id;
    (*handler)(id);
  }
}

// GLib calls this when the item's signal connection goes away, so the Activation lives exactly as
// long as the connection.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// Takes an indicator off the screen and the bus, with its menu and image; both trays end so.
void take_down(GObjectPtr<GObject>& indicator, GObjectPtr<GtkWidget>& menu, std::string& image_path,
               std::string& directory) {
  if (indicator) {
    // If the functions cannot be resolved, only the status change is skipped; the references and
    // files below are still released.
    if (auto api = indicator_api()) api->set_status(indicator.get(), k_status_passive);
    // Its last reference takes its objects off the bus.
    indicator.reset();
  }
  if (menu) {
    gtk_widget_destroy(menu.get());
    menu.reset();
  }
  remove_icon_files(image_path, directory);
}

}  // namespace

Result<MenuItem> make_menu_item(std::string id, std::string text) {
  if (id.empty()) return fail("a menu item needs an id");
  return MenuItem{std::move(id), std::move(text)};
}

Result<TrayMenu> make_tray_menu(std::vector<MenuItem> items) {
  std::set<std::string> seen;
  for (const auto& item : items) {
    // The handler receives nothing but the id, so two items sharing one could not be told apart.
    if (!seen.insert(item.id).second) return fail("duplicate menu item id `" + item.id + "`");
  }
  return TrayMenu{std::move(items)};
}

Result<void*> open_first_library(std::span<const char* const> names) {
  std::string message = "Failed to load ayatana-appindicator3 or appindicator3 dynamic library";
  for (const char* name : names) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope; they are reached through
    // dlsym on this handle. The first name that loads wins, so order is preference.
    if (void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) return library;
    const char* why = dlerror();
    message += '\n';
    message += why ? why : name;
  }
  return fail(std::move(message));
}

Result<void> load_indicator_library() {
  // A failed attempt leaves the handle null, so the next call tries the names again.
  if (g_indicator_library) return {};
  auto opened = open_first_library(k_indicator_libraries);
  if (!opened) return opened.error();
  g_indicator_library = *opened;
  return {};
}

Result<std::shared_ptr<TrayIcon>> TrayIcon::create(App& app, const RgbaImage& image,
                                                   const TrayMenu& menu, MenuHandler handler) {
  assert_main_thread();
  // Resolved before anything touches the disk, so a missing library leaves no directory behind.
  auto api = indicator_api();
  if (!api) return api.error();

  std::shared_ptr<TrayIcon> self(new TrayIcon());
  auto directory = make_private_directory();
  if (!directory) return directory.error();
  self->m_directory = *directory;
  // Set before writing, so that remove() also deletes a partly written file; otherwise rmdir would
  // fail on it.
  self->m_image_path = self->m_directory + "/" + k_icon_name + ".png";
  if (auto written = write_png(image, self->m_image_path); !written) {
    self->remove();
    return written.error();
  }

  // The tray holds the lasting strong reference and the items only weak ones, so resetting it in
  // remove() silences them.
  self->m_handler = std::make_shared<MenuHandler>(std::move(handler));
  GtkWidget* gtk_menu = gtk_menu_new();
  self->m_menu = GObjectPtr<GtkWidget>::adopt_sink(gtk_menu);
  for (const auto& item : menu.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                          new Activation{self->m_handler, item.id}, free_activation,
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  // GTK widgets start hidden; without this the items would not appear in the menu.
  gtk_widget_show_all(gtk_menu);

  const char* program = g_get_prgname();
  // A program name may be unset, and the fixed text then stands in for it.
  self->m_id = program && *program ? program : "tray";
  self->m_indicator = GObjectPtr<GObject>::adopt(new_indicator(*api, self->m_id, k_icon_name, self->m_directory));
  if (!self->m_indicator) {
    self->remove();
    return fail("the indicator library could not create the tray icon");
  }
  api->set_status(self->m_indicator.get(), k_status_active);
  api->set_menu(self->m_indicator.get(), GTK_MENU(gtk_menu));

  // The closure holds a strong reference, so the icon stays up even if the caller drops the
  // returned pointer, until remove() is called or the cleanup runs.
  app.on_exit_cleanup([self] { self->remove(); });
  return self;
}

TrayIcon::~TrayIcon() { remove(); }

void TrayIcon::remove() {
  take_down(m_indicator, m_menu, m_image_path, m_directory);
  m_handler.reset();
}

Result<std::shared_ptr<StatusIcon>> StatusIcon::create(const RgbaImage& image, const std::string& title) {
  assert_main_thread();
  auto api = indicator_api();
  if (!api) return api.error();
  std::shared_ptr<StatusIcon> self(new StatusIcon());
  auto directory = make_private_directory();
  if (!directory) return directory.error();
  self->m_directory = *directory;
  // With no indicator yet, this only writes the file and sets m_icon_name to "tray-icon-1", which
  // new_indicator needs below.
  if (auto written = self->set_icon(image); !written) {
    self->remove();
    return written.error();
  }
  const char* program = g_get_prgname();
  // Takes the text after the last dash: "a1B2c3" from "tray-icon-4321-a1B2c3". An id such as
  // "app-page-a1B2c3" keeps several icons of one process apart.
  const std::string suffix = self->m_directory.substr(self->m_directory.rfind('-') + 1);
  self->m_id = std::string(program && *program ? program : "tray") + "-page-" + suffix;
  self->m_indicator = GObjectPtr<GObject>::adopt(new_indicator(*api, self->m_id, self->m_icon_name, self->m_directory));
  if (!self->m_indicator) {
    self->remove();
    return fail("the indicator library could not create the tray icon");
  }
  api->set_title(self->m_indicator.get(), title.c_str());
  // Matches the initial m_visible of true. No exit cleanup is registered here, so the icon lasts
  // until its owner removes or drops it.
  api->set_status(self->m_indicator.get(), k_status_active);
  return self;
}

StatusIcon::~StatusIcon() { remove(); }

Result<void> StatusIcon::set_icon(const RgbaImage& image) {
  assert_main_thread();
  // An empty directory marks a removed icon; without this check the path would begin at the file
  // system root.
  if (m_directory.empty()) return fail("the tray icon has been removed");
  const std::string name = std::string(k_icon_name) + "-" + std::to_string(++m_images_written);
  const std::string path = m_directory + "/" + name + ".png";
  // On failure the previous image, its name and the indicator stay as they were, and the partial
  // file is deleted.
  if (auto written = write_png(image, path); !written) {
    ::unlink(path.c_str());
    return written.error();
  }
  const std::string previous = m_image_path;
  m_image_path = path;
  m_icon_name = name;
  if (m_indicator) {
    // The library call sets name and description together, so the stored tooltip is passed again
    // to keep it from being lost.
    if (auto api = indicator_api()) api->set_icon_full(m_indicator.get(), name.c_str(), m_tooltip.c_str());
  }
  // Deleted only after the indicator has the new name. Keeping one image at a time also lets the
  // final rmdir succeed.
  if (!previous.empty()) ::unlink(previous.c_str());
  return {};
}

void StatusIcon::set_menu(GtkWidget* menu) {
  assert_main_thread();
  if (!m_indicator) return;
  if (!menu) {
    // The library keeps the menu it was given; an empty one stands for none.
    menu = gtk_menu_new();
  }
  // The old menu is held here until the indicator has the new one, so the indicator is not left
  // showing a destroyed widget.
  GObjectPtr<GtkWidget> previous = std::exchange(m_menu, GObjectPtr<GtkWidget>::adopt_sink(menu));
  gtk_widget_show_all(menu);
  if (auto api = indicator_api()) api->set_menu(m_indicator.get(), GTK_MENU(menu));
  if (previous) gtk_widget_destroy(previous.get());
}

void StatusIcon::set_title(const std::string& title) {
  if (!m_indicator) return;
  if (auto api = indicator_api()) api->set_title(m_indicator.get(), title.c_str());
}

void StatusIcon::set_tooltip(const std::string& text) {
  // Stored even without an indicator, because a later set_icon passes it along with the new image.
  m_tooltip = text;
  if (!m_indicator) return;
  if (auto api = indicator_api()) api->set_icon_full(m_indicator.get(), m_icon_name.c_str(), m_tooltip.c_str());
}

void StatusIcon::set_visible(bool visible) {
  // Records the request, not the outcome: remove() leaves the flag unchanged, so visible() can
  // still be true for an icon that is gone.
  m_visible = visible;
  if (!m_indicator) return;
  if (auto api = indicator_api()) api->set_status(m_indicator.get(), visible ? k_status_active : k_status_passive);
}

void StatusIcon::remove() { take_down(m_indicator, m_menu, m_image_path, m_directory); }

bool tray_host_shown() {
  // The process's shared connection, made once; later calls only take a reference.
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  // No auto-start: a watcher that only activation would bring up shows no tray now.
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, k_tray_host_timeout_ms, nullptr, nullptr));
  if (!reply) return false;
  GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
  GVariantPtr value(g_variant_get_variant(boxed.get()));
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

}  // namespace shell
