// tolmak-ui-host: the program's own start-up (single instance, probe, states,
// real dispatcher, embedded interface, window, bridge, tray, watchdogs) with
// hooks for the window tests, given as options. Not part of the product.
//
//   --dump-dom FILE   every 300 ms, write what the page shows (URL, title,
//                     text, which screen) as one JSON object to FILE (replaced
//                     atomically); also copies the page's console to stdout
//   --answers FILE    a JSON object mapping command names to {"ok": value} or
//                     {"err": "text"}, read again on every call: those commands
//                     are answered from it instead of the dispatcher (a missing
//                     file or name leaves the call to the dispatcher)
//   --page-script FILE  every 300 ms, when FILE exists, evaluate its text in the
//                     page once, remove it, and write the value as text to
//                     FILE.out (written whole, then renamed into place)
//
// TOLMAK_TEST_SUPERVISION and TOLMAK_TEST_PROVISIONING name the settings files
// that tolmak-invoke reads too (tests/tools/supervision_seam.hpp,
// provisioning_seam.hpp); a bad file ends the host with status 2.
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "shell/app/shell_rules.hpp"
#include "shell/app/startup.hpp"
#include "provisioning_seam.hpp"
#include "supervision_seam.hpp"

namespace {

struct HostOptions {
  std::string dump_dom;
  std::string answers;
  std::string page_script;
};

// Each option takes one value. A new option is one more row.
struct OptionRow {
  std::string_view name;
  std::string HostOptions::*value;
};
constexpr OptionRow kOptions[] = {
    {"--dump-dom", &HostOptions::dump_dom},
    {"--answers", &HostOptions::answers},
    {"--page-script", &HostOptions::page_script},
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

// --- --answers -------------------------------------------------------------------

// The scripted reply for `command`, if the file names it. A file that cannot be
// read or parsed is reported and leaves every call to the dispatcher.
std::optional<tolmak::shell::CommandReply> scripted_answer(const std::string& path, std::string_view command) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  const std::string text(contents, length);
  g_free(contents);
  auto table = tolmak::json::parse_ordered(text);
  if (!table || !table->is_object()) {
    std::fprintf(stderr, "tolmak-ui-host: %s is not a JSON object\n", path.c_str());
    return std::nullopt;
  }
  const auto* entry = tolmak::json::find(*table, command);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  if (const auto* ok = tolmak::json::find(*entry, "ok")) {
    return tolmak::shell::CommandReply{true, tolmak::json::dump_compact(*ok)};
  }
  if (const auto* err = tolmak::json::find(*entry, "err"); err != nullptr && err->is_string()) {
    return tolmak::shell::CommandReply{false, err->get<std::string>()};
  }
  std::fprintf(stderr, "tolmak-ui-host: the answer for %.*s holds neither ok nor a text err\n",
               static_cast<int>(command.size()), command.data());
  return std::nullopt;
}

// --- --page-script -------------------------------------------------------------

struct PageScripter {
  std::string path;
  tolmak::shell::Application* app = nullptr;
  bool in_flight = false;

  void tick() {
    auto* window = app->shell.find_window(tolmak::shell::kMainWindowLabel);
    gchar* script = nullptr;
    if (window == nullptr || in_flight || !g_file_get_contents(path.c_str(), &script, nullptr, nullptr)) return;
    const std::string text(script);
    g_free(script);
    (void)g_remove(path.c_str());
    in_flight = true;
    window->run_script(text, [this](std::optional<std::string> value) {
      in_flight = false;
      const std::string out = path + ".out";
      (void)g_file_set_contents(out.c_str(), value ? value->c_str() : "null", -1, nullptr);
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  if (!parse_options(argc, argv, options)) return 2;

  tolmak::shell::StartupHooks hooks;
  auto supervision_seam = tolmak::tools::read_supervision_seam();
  if (!supervision_seam) {
    std::fprintf(stderr, "tolmak-ui-host: TOLMAK_TEST_SUPERVISION: %s\n", supervision_seam.error().c_str());
    return 2;
  }
  hooks.supervision = supervision_seam->settings;
  auto provisioning_config = tolmak::tools::read_provisioning_seam();
  if (!provisioning_config) {
    std::fprintf(stderr, "tolmak-ui-host: TOLMAK_TEST_PROVISIONING: %s\n", provisioning_config.error().c_str());
    return 2;
  }
  hooks.provisioning =
      std::make_shared<const tolmak::provisioning::ProvisioningConfig>(std::move(*provisioning_config));
  // Both live for the process, like the window they watch.
  auto* dumper = new PageDumper{options.dump_dom};
  auto* scripter = new PageScripter{options.page_script};
  if (!options.dump_dom.empty()) hooks.page_console_to_stdout = true;
  if (!options.dump_dom.empty() || !options.page_script.empty()) {
    hooks.on_windows_created = [dumper, scripter](tolmak::shell::Application& app) {
      dumper->app = &app;
      scripter->app = &app;
      if (!dumper->path.empty()) g_timeout_add(kDumpIntervalMs, &PageDumper::tick, dumper);
      if (!scripter->path.empty()) {
        g_timeout_add(
            kDumpIntervalMs,
            [](gpointer data) -> gboolean {
              static_cast<PageScripter*>(data)->tick();
              return G_SOURCE_CONTINUE;
            },
            scripter);
      }
    };
  }
  if (!options.answers.empty()) {
    hooks.answer_command = [path = options.answers](std::string_view command) {
      return scripted_answer(path, command);
    };
  }
  tolmak::shell::run(hooks);
}
