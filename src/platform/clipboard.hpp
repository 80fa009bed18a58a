// Where the key bundle goes. The window's GTK clipboard implements this on
// the main thread; tests use a fake. `text` holds a secret: implementations
// must not log it and should not keep copies beyond what the clipboard needs.
#pragma once

#include <string_view>

namespace tolmak::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's text; false when the clipboard cannot be written.
  virtual bool set_text(std::string_view utf8_text) = 0;
};

// Until a window exists: every copy fails (ClipboardUnavailable).
class UnavailableClipboard final : public Clipboard {
 public:
  bool set_text(std::string_view) override { return false; }
};

}  // namespace tolmak::platform
