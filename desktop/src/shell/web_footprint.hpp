// What a single-page application window needs of WebKit and no more: a small cache model,
// memory-pressure limits sized for one page, and no GL compositing nor DMA-BUF renderer where GL
// renders in software (compositing on a software rasteriser burns seconds of CPU after each load
// and gains nothing; the renderer's set-up delays the first page).
// Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

// Sets the memory-pressure limits of the network process (once in the process), chooses the
// renderer, and registers the hooks that give every web context and webview of app these
// settings. Call before app's web context exists.
void install_web_footprint(App& app);

// A new web context with the web processes' memory-pressure limits. Main thread.
WebKitWebContext* new_web_context();

// Whether GL on this display renders in software: true when the machine has no GPU device,
// else as EGL reports it for the display GTK uses: true when the display's EGL device is a
// software one, false for a hardware device, nullopt when EGL cannot tell (no EGL, no device
// query, another windowing system). Asked once; main thread, after GTK is initialised.
std::optional<bool> gl_renders_in_software();

// Whether the EGL device extensions name a software device. Pure.
bool is_software_device(std::string_view device_extensions);

// Whether dev_dir (/dev) holds a device a GL driver could draw with: a DRM card or render node
// in dri/, or NVIDIA's control device.
bool has_gpu_device(const std::string& dev_dir);

}  // namespace shell
