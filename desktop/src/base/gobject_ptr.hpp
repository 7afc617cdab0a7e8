// Owners for what GLib hands out: counted GObjects, and single-owner GErrors, GBytes, strings,
// URIs, key files, lists and the like. Every release of such a value in the program goes through
// this file, so no early return can leak one and none is released twice. Any thread.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace shell {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// One owner; the pointer is released with Free when the owner goes.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using GCharPtr = Owned<char, g_free>;  // g_malloc'd text
using GStrvPtr = Owned<char*, g_strfreev>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GUriPtr = Owned<GUri, g_uri_unref>;
using GKeyFilePtr = Owned<GKeyFile, g_key_file_free>;
using GDirPtr = Owned<GDir, g_dir_close>;
using GMappedFilePtr = Owned<GMappedFile, g_mapped_file_unref>;
using GMainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
// The list cells only: for lists whose elements the list does not own (gtk_container_get_children).
using GListPtr = Owned<GList, g_list_free>;

// A counted reference to a GObject. Copies share the object, moves hand the reference on.
//   adopt:      a reference we were given (*_new, *_dup, a loader's result we own)
//   adopt_sink: an object that may be floating (a new widget): a floating reference becomes ours;
//               of one already sunk by its owner (a window's child) we take a reference of our own
//   retain:     a borrowed object (a getter's result, a signal's argument): takes a reference
template <typename T>
class GObjectPtr {
 public:
  static GObjectPtr adopt(T* p) {
    GObjectPtr r;
    r.m_ptr = p;
    return r;
  }
  static GObjectPtr adopt_sink(T* p) { return adopt(p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr); }
  static GObjectPtr retain(T* p) { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

  GObjectPtr() = default;
  GObjectPtr(std::nullptr_t) {}
  GObjectPtr(const GObjectPtr& o) : m_ptr(o.m_ptr) {
    if (m_ptr) g_object_ref(m_ptr);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : m_ptr(std::exchange(o.m_ptr, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(m_ptr, o.m_ptr);
    return *this;
  }
  ~GObjectPtr() {
    if (m_ptr) g_object_unref(m_ptr);
  }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  // Hands our reference to the caller, who must release it.
  [[nodiscard]] T* release() { return std::exchange(m_ptr, nullptr); }
  void reset() { *this = GObjectPtr(); }

 private:
  T* m_ptr = nullptr;
};

// A GDestroyNotify that drops a GObject reference, for data a GObject or a source keeps
// (g_object_set_data_full, g_idle_add_full, g_signal_connect_data).
inline void unref_object(gpointer object) { g_object_unref(object); }

}  // namespace shell
