// Internal to the desktop layer: the GTK-backed pieces behind desktop_shell.hpp.
// Everything here lives on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop_shell.hpp"

namespace tolmak::platform::desktop {

// Owns a GObject reference; unrefs on destruction.
template <typename T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* object) : object_(object) {}  // adopts one reference
  ~GRef() { reset(); }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

// A copy of `icon` as a pixbuf; null when the icon is empty or malformed.
GdkPixbuf* pixbuf_from_icon(const Icon& icon);

// The window with its web view (web_view.cpp).
class WebWindow final : public Window {
 public:
  WebWindow(const WindowDeclaration& declaration, WebContent content, WindowEventHandler on_event);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Builds the widgets and loads the start page.
  std::expected<void, std::string> open();

  std::string_view label() const override { return declaration_.label; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void minimize() override;
  void focus() override;
  void run_script(const std::string& script, ScriptDone done) override;

  struct Impl;

 private:
  WindowDeclaration declaration_;
  std::unique_ptr<Impl> impl_;
};

// The tray item (tray.cpp).
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual bool host_present() const = 0;
};
std::expected<std::unique_ptr<TrayItem>, std::string> create_tray_item(TrayDeclaration declaration);

}  // namespace tolmak::platform::desktop
