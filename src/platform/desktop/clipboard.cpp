/*
 * Writes the GTK clipboard only from the main loop's thread. A caller already on that thread
 * writes directly. Any other caller copies the text into a SecureBuffer, posts the write to the
 * main loop and waits on a promise for its result.
 */
#include "platform/desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>

#include "common/secure_buffer.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace tolmak::platform::desktop {
namespace {

constexpr std::chrono::seconds kMainThreadWait{5};

bool write_clipboard(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return true;
}

class GtkMainThreadClipboard final : public platform::Clipboard {
 public:
  bool set_text(std::string_view utf8_text) override {
    // The length is passed as a gint, so text longer than G_MAXINT is refused.
    if (utf8_text.size() > static_cast<std::size_t>(G_MAXINT)) return false;
    if (g_main_context_is_owner(g_main_context_default())) return write_clipboard(utf8_text);
    // The secret crosses threads in a buffer that is zeroed when released.
    auto text = std::make_shared<SecureBuffer>(SecureBuffer::copy_of(utf8_text));
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    post_to_main_thread([text, done] { done->set_value(write_clipboard(text->view())); });
    // After five seconds the caller gives up with false. The posted work holds the text and the
    // promise through shared_ptr, so its later run stays valid.
    if (result.wait_for(kMainThreadWait) != std::future_status::ready) return false;
    return result.get();
  }
};

}  // namespace

std::shared_ptr<platform::Clipboard> make_main_thread_clipboard() { return std::make_shared<GtkMainThreadClipboard>(); }

}  // namespace tolmak::platform::desktop
