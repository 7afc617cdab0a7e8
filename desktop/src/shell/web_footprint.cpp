#include "shell/web_footprint.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "base/gobject_ptr.hpp"
#include "base/user_places.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

// One page of our own: caches are released well before the system feels it, and a process
// is never killed for its size (the page would be lost).
constexpr guint k_web_process_limit_mib = 512;
constexpr guint k_network_process_limit_mib = 256;

using PressureSettingsPtr = Owned<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// The thresholds are fractions of limit_mib: with 512, memory is released from 256 MiB and more
// eagerly from 384 MiB.
PressureSettingsPtr pressure_settings(guint limit_mib) {
  PressureSettingsPtr settings(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(settings.get(), limit_mib);
  // The strict threshold first: the conservative one must stay below it.
  webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings.get(), 0);
  return settings;
}

// Compares whole space-separated words, since one extension's name can begin another's:
// EGL_EXT_device_query must not be found in EGL_EXT_device_query_name, as a plain substring search
// would.
bool has_word(std::string_view rest, std::string_view word) {
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == word) return true;
    // After the last word there is no space; npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// Goes from GTK's display to its EGL display, then to the device behind it, and reads that
// device's extensions. Any step that fails gives nullopt, which keeps "unknown" apart from
// "hardware".
std::optional<bool> ask_egl() {
  // Without a display this asks for the client extensions, and yields null where EGL does not
  // support that query.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!client || !has_word(client, "EGL_EXT_platform_base") || !has_word(client, "EGL_EXT_device_query")) return std::nullopt;
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!get_display || !query_display || !query_device) return std::nullopt;

  GdkDisplay* gdk_display = gdk_display_get_default();
  EGLDisplay display = EGL_NO_DISPLAY;
  if (gdk_display && GDK_IS_X11_DISPLAY(gdk_display)) {
    display = get_display(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(gdk_display), nullptr);
  }
#ifdef GDK_WINDOWING_WAYLAND
  if (gdk_display && GDK_IS_WAYLAND_DISPLAY(gdk_display)) {
    display = get_display(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(gdk_display), nullptr);
  }
#endif
  // Left initialised: WebKit may share this display, and terminating it would pull it away.
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  EGLAttrib device = 0;
  // The attribute carries the device handle as an integer, hence the cast below.
  if (!query_display(display, EGL_DEVICE_EXT, &device) || !device) return std::nullopt;
  const char* extensions = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
  if (!extensions) return std::nullopt;
  return is_software_device(extensions);
}

void apply_to_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void apply_to_webview(WebKitWebView* view, WebKitUserContentManager*, const std::string&) {
  // Where EGL cannot tell, GL compositing stays as WebKit chooses it.
  if (gl_renders_in_software().value_or(false)) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace

bool is_software_device(std::string_view device_extensions) {
  return has_word(device_extensions, "EGL_MESA_device_software");
}

bool has_gpu_device(const std::string& dev_dir) {
  if (::access((dev_dir + "/nvidiactl").c_str(), F_OK) == 0) return true;
  DIR* dri = ::opendir((dev_dir + "/dri").c_str());
  if (!dri) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dri)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with("renderD") || name.starts_with("card")) {
      found = true;
      break;
    }
  }
  ::closedir(dri);
  return found;
}

std::optional<bool> gl_renders_in_software() {
  assert_main_thread();
  // With no device to draw on, GL can only be software, and asking EGL would load its whole
  // software driver here (about 45 ms) on the way to the first web context.
  static const std::optional<bool> answer = has_gpu_device("/dev") ? ask_egl() : std::optional<bool>(true);
  return answer;
}

WebKitWebContext* new_web_context() {
  assert_main_thread();
  const auto settings = pressure_settings(k_web_process_limit_mib);
  // The folders the engine would pick itself, named by us so that what --print-paths shows is what
  // is used. Given base folders, the engine would move the HSTS store to the cache one: it stays
  // in data, where earlier runs keep it.
  const WebFolders folders = web_folders();
  const auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(),
      "hsts-cache-directory", folders.data.c_str(), nullptr));
  return WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                         "memory-pressure-settings", settings.get(), nullptr));
}

void install_web_footprint(App& app) {
  assert_main_thread();
  // The network process is the process's, and WebKit takes its limits once, before any context.
  static std::once_flag limits_set;
  std::call_once(limits_set, [] {
    webkit_website_data_manager_set_memory_pressure_settings(pressure_settings(k_network_process_limit_mib).get());
  });
  // With GL in software, WebKit's DMA-BUF renderer buys nothing and costs its own EGL set-up in
  // this process before the first web context exists (most of that context's 100 ms here): the
  // shared-memory renderer draws the same pixels. WebKit reads the choice from the environment
  // only; it is set once, on the main thread, while our other threads are idle, and never when
  // the user chose already.
  if (gl_renders_in_software().value_or(false)) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  app.webview_hooks().on_context.push_back(apply_to_context);
  app.webview_hooks().on_webview.push_back(apply_to_webview);
}

}  // namespace shell
