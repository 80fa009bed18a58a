#include "shell/app/startup.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "platform/descriptor_limit.hpp"
#include "platform/desktop/callback_guard.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/process.hpp"
#include "platform/threads.hpp"
#include "shell/app/application_context.hpp"
#include "shell/app/asset_lookup.hpp"
#include "shell/app/bridge_call.hpp"
#include "shell/app/main_window.hpp"
#include "shell/app/shell_rules.hpp"
#include "shell/command_context.hpp"
#include "shell/command_queue.hpp"
#include "shell/runtime_seams.hpp"

namespace tolmak::shell {
namespace {

namespace desktop = platform::desktop;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kStartupFailure = desktop::kFatalExitCode;

[[noreturn]] void fail_startup(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  desktop::exit_process(kStartupFailure);
}

[[noreturn]] void fail_to_run(const std::string& reason) {
  fail_startup("failed to run " + std::string(kProductName) + ": " + reason);
}

// The guard when this process is the first instance; exits at once otherwise.
desktop::SingleInstanceGuard acquire_single_instance() {
  auto outcome = desktop::acquire_single_instance_guard();
  if (!outcome) {
    // Reported, not silent: a failure must not look like a clean start.
    fail_startup("cannot create the single-instance guard: " + outcome.error());
  }
  if (std::holds_alternative<desktop::AlreadyRunning>(*outcome)) desktop::exit_process(0);
  return std::move(std::get<desktop::SingleInstanceGuard>(*outcome));
}

desktop::WebContent web_content(const ApplicationContext& context, CommandQueue& queue) {
  desktop::WebContent content;
  content.scheme = std::string(kAssetScheme);
  content.host = std::string(kAssetHost);
  content.content_security_policy = std::string(context.content_security_policy);
  content.assets = [assets = context.assets](std::string_view path) -> std::optional<desktop::ServedFile> {
    const EmbeddedAsset* asset = find_embedded_asset(assets, path);
    if (asset == nullptr) return std::nullopt;
    return desktop::ServedFile{asset->content_type, asset->bytes, is_page(*asset)};
  };
  content.on_message = [&queue](std::string_view message, desktop::BridgeResponder responder) {
    auto call = parse_bridge_call(message);
    if (!call) {
      responder.respond(false, call.error());
      return;
    }
    // Runs on the command thread; the responder carries the answer back to the main thread.
    queue.submit(std::move(call->command), std::move(call->args),
                 [responder](CommandReply reply) { responder.respond(reply.ok, std::move(reply.payload)); });
  };
  return content;
}

desktop::WindowDeclaration window_declaration(const WindowConfig& config, const StartupHooks& hooks) {
  desktop::WindowDeclaration declaration;
  declaration.label = std::string(config.label);
  declaration.title = std::string(config.title);
  declaration.start_path = "/" + std::string(config.url);
  declaration.width = config.width;
  declaration.height = config.height;
  declaration.min_width = config.min_width;
  declaration.min_height = config.min_height;
  declaration.page_console_to_stdout = hooks.page_console_to_stdout;
  return declaration;
}

[[noreturn]] void run_unguarded(const StartupHooks& hooks) {
  desktop::ignore_sigpipe();
  // Until the main loop takes them over, SIGTERM and SIGINT end start-up at
  // once with 0, taking the probe's children with them.
  platform::exit_on_termination_signals();
  desktop::SingleInstanceGuard guard = acquire_single_instance();

  // The one machine probe, the verdict, and the five states in registration
  // order. The key bundle goes to the GTK clipboard, written on the main thread.
  CommandContext commands = create_command_context(desktop::make_main_thread_clipboard(), hooks.supervision);
  if (hooks.provisioning) commands.provisioning = hooks.provisioning;
  WatchdogHandles handles{commands.states.supervisor,
                          runtime_watchdog_seams(commands.provisioning, commands.states.supervisor->settings),
                          commands.states.gateway};

  std::optional<std::expected<ApplicationContext, std::string>> built;
  if (!platform::run_on_thread_and_join({"tolmak-application-context", "tlk-app-context"},
                                        [&built] { built = generate_context(); },
                                        platform::ThreadOptions{.stack_size = kContextThreadStack})) {
    fail_startup("unable to create thread with 8MiB stack");
  }
  if (!built || !*built) {
    fail_startup("the generated application context failed during creation: " +
                 (built ? built->error() : std::string("no context")));
  }
  const ApplicationContext& context = **built;

  auto shell = desktop::DesktopShell::initialize();
  if (!shell) fail_to_run(shell.error());
  Application app{**shell, context};

  CommandQueue queue(commands, hooks.answer_command);
  if (!queue.start()) fail_to_run("cannot start the command thread");

  app.shell.set_default_icon({context.default_icon.width, context.default_icon.height, context.default_icon.rgba});
  for (const WindowConfig& config : context.windows) {
    auto window = app.shell.create_window(window_declaration(config, hooks), web_content(context, queue),
                                          [&app](desktop::Window& w, desktop::WindowEvent& event) {
                                            on_window_event(app, w, event);
                                          });
    if (!window) fail_to_run(window.error());
  }

  if (hooks.on_windows_created) hooks.on_windows_created(app);

  // A later start asks this one to show its window.
  guard.listen([&app] { show_main_window(app); });
  // A polite termination request leaves the way "退出" does.
  desktop::on_termination_signals([&app] { on_tray_menu_event(app, kQuitItemId); });

  if (auto setup = setup_tray_and_watchdogs(app, std::move(handles)); !setup) fail_to_run(setup.error());

  const int code = app.shell.run();
  // The launched server and everything it started end before we do.
  commands.states.supervisor->open_jobs->kill_all();
  // The process leaves without destructors; drop the cached master key first.
  if (commands.configuration && commands.configuration->keys) commands.configuration->keys->forget_cached_key();
  desktop::exit_process(code);
}

}  // namespace

void run(const StartupHooks& hooks) {
  // Before any thread starts: the gateway serves many connections at once
  // (it polls, never selects). Children get the old limit back; a failure
  // keeps the limit there is.
  (void)platform::raise_open_descriptor_limit();
  // Nothing may unwind out of start-up or the main loop: one line, then 101.
  desktop::contain("start-up", [&hooks] { run_unguarded(hooks); });
  desktop::exit_process(kStartupFailure);  // not reached: run_unguarded never returns
}

}  // namespace tolmak::shell
