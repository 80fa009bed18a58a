// tolmak-ui-host: the program's own start-up (single instance, probe, states,
// real dispatcher, embedded interface, window, bridge, tray, watchdogs) with
// hooks for the window tests, given as options. Not part of the product.
//
//   --dump-dom FILE   every 300 ms, write what the page shows (URL, title,
//                     text, which screen) as one JSON object to FILE (replaced
//                     atomically); also copies the page's console to stdout
#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/desktop_shell.hpp"
#include "shell/app/shell_rules.hpp"
#include "shell/app/startup.hpp"

namespace {

struct HostOptions {
  std::string dump_dom;
};

// Each option takes one value. A new option is one more row.
struct OptionRow {
  std::string_view name;
  std::string HostOptions::*value;
};
constexpr OptionRow kOptions[] = {
    {"--dump-dom", &HostOptions::dump_dom},
};

bool parse_options(int argc, char** argv, HostOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : kOptions) {
      if (candidate.name == arg) row = &candidate;
    }
    if (row == nullptr || i + 1 >= argc || argv[i + 1][0] == '\0') {
      std::fprintf(stderr, "tolmak-ui-host: unknown option or missing value: %s\n", argv[i]);
      return false;
    }
    options.*(row->value) = argv[++i];
  }
  return true;
}

// --- --dump-dom -----------------------------------------------------------------

constexpr guint kDumpIntervalMs = 300;
constexpr const char* kDumpScript =
    "JSON.stringify({url: location.href, title: document.title,"
    " text: document.body ? document.body.innerText : '',"
    " lock: document.querySelector('.compatibility-lock') !== null,"
    " setupCard: document.querySelector('.setup-card') !== null,"
    " invoke: typeof window.invoke})";

struct PageDumper {
  std::string path;
  tolmak::shell::Application* app = nullptr;
  bool in_flight = false;

  static gboolean tick(gpointer data) {
    auto* self = static_cast<PageDumper*>(data);
    auto* window = self->app->shell.find_window(tolmak::shell::kMainWindowLabel);
    if (window == nullptr || self->in_flight) return G_SOURCE_CONTINUE;
    self->in_flight = true;
    window->run_script(kDumpScript, [self](std::optional<std::string> text) {
      self->in_flight = false;
      if (text) (void)g_file_set_contents(self->path.c_str(), text->c_str(), -1, nullptr);
    });
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  if (!parse_options(argc, argv, options)) return 2;

  tolmak::shell::StartupHooks hooks;
  // Lives for the process, like the window it watches.
  auto* dumper = new PageDumper{options.dump_dom};
  if (!options.dump_dom.empty()) {
    hooks.page_console_to_stdout = true;
    hooks.on_windows_created = [dumper](tolmak::shell::Application& app) {
      dumper->app = &app;
      g_timeout_add(kDumpIntervalMs, &PageDumper::tick, dumper);
    };
  }
  tolmak::shell::run(hooks);
}
