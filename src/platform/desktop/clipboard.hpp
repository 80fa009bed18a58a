// The system clipboard for the key bundle: the GTK clipboard, written on the
// main thread and handed to the clipboard manager (gtk_clipboard_store) so the
// text outlives the program. Callable from any thread; a caller off the main
// thread waits for the main loop (at most a few seconds). The returned object
// may be shared freely and lives as long as its last owner.
#pragma once

#include <memory>

#include "platform/clipboard.hpp"

namespace tolmak::platform::desktop {

std::shared_ptr<platform::Clipboard> make_main_thread_clipboard();

}  // namespace tolmak::platform::desktop
