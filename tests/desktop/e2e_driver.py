#!/usr/bin/env python3
"""End-to-end run of the program's start-up and window in a real display.

Drives tolmak-ui-host (the product's start-up, window, tray and dispatcher
with test options). Starts its own Xvfb and must itself run inside a private
session bus (`dbus-run-session -- e2e_driver.py ...`). Every scenario gets
fresh HOME, XDG_* folders and a PATH whose nvidia-smi is the test stand-in, so
the result does not depend on the machine. What the page shows is read
through the host's --dump-dom file (the page's text as JSON, rewritten every
300 ms); the window through tests/desktop/x11_window_tool.cpp; the
tray item through a fake StatusNotifierWatcher served here. A screenshot of
each state is kept in the artefact folder.

Usage: e2e_driver.py --program P --tool T --source SRC --artefacts DIR
Needs python3-gi (Gio, GLib).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

TITLE = "朔禾本地模型中台"
LOCK_TEXT = "您的电脑无法运行该软件"
TOOLTIP = "朔禾本地模型中台 · 127.0.0.1:18081"
MENU_LABELS = ["显示窗口", "退出"]

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


class Failure(Exception):
    pass


def pump(seconds: float) -> None:
    """Serves the bus (the fake watcher) while waiting."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.02)


def wait_until(predicate, timeout: float, what: str):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = predicate()
        if last:
            return last
        pump(0.1)
    raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")


def stop_process(process: subprocess.Popen, grace: float = 5) -> None:
    """Asks `process` to end, kills it after `grace` seconds; never raises."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class FakeWatcher:
    """Just enough of org.kde.StatusNotifierWatcher: records registrations and says a host exists."""

    def __init__(self, bus: Gio.DBusConnection):
        self.bus = bus
        self.items: list[tuple[str, str]] = []  # (service, sender)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.object_id = bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call, self._get, None)
        self.owner_id = Gio.bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None
        )
        wait_until(lambda: self._name_owned(), 5, "the fake watcher's name")

    def _name_owned(self) -> bool:
        reply = self.bus.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)), GLib.VariantType("(b)"),
            Gio.DBusCallFlags.NONE, 2000, None,
        )
        return reply.unpack()[0]

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.items.append((params.unpack()[0], sender))
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [service for service, _ in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def close(self) -> None:
        Gio.bus_unown_name(self.owner_id)
        self.bus.unregister_object(self.object_id)
        pump(0.3)


class Session:
    """One X server for the whole run."""

    def __init__(self, tool: Path, artefacts: Path):
        self.tool = tool
        self.artefacts = artefacts
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            # -noreset: by default the server resets whenever its last client leaves,
            # and a client that connects during the reset (trayer, started right after
            # a scenario's program has quit) is refused.
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            stop_process(self.xvfb)
            raise Failure("Xvfb did not start")
        self.display = f":{number}"

    def close(self) -> None:
        stop_process(self.xvfb, grace=10)

    def x11(self, *args: str) -> subprocess.CompletedProcess:
        env = dict(os.environ, DISPLAY=self.display)
        try:
            return subprocess.run([str(self.tool), *args], env=env, capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure(f"the X11 tool did not answer `{' '.join(args)}` within 20 s") from None

    def window(self) -> dict | None:
        result = self.x11("find", TITLE)
        if result.returncode != 0:
            return None
        state, width, height, min_width, min_height = result.stdout.split()
        return {"state": state, "size": (int(width), int(height)), "min": (int(min_width), int(min_height))}

    def window_state(self) -> str | None:
        window = self.window()
        return window["state"] if window else None

    def screenshot(self, name: str) -> None:
        pump(1.5)  # let the last frame reach the screen (the first composited paint takes a moment)
        target = self.artefacts / f"{name}.png"
        if self.x11("screenshot", str(target)).returncode != 0:
            raise Failure(f"screenshot {name} failed")


class Program:
    """One scenario's folders and its running instances."""

    def __init__(self, program: Path, source: Path, session: Session, name: str, gpu: bool):
        self.name = name
        self.program = program
        self.session = session
        self.root = Path(tempfile.mkdtemp(prefix=f"tlk-{name}-"))
        for sub in ("home", "data", "config", "cache", "run"):
            (self.root / sub).mkdir()
        os.chmod(self.root / "run", 0o700)
        self.dom_path = self.root / "dom.json"
        fake_bin = source / "tests/shell/fake-nvidia-smi"
        self.env = dict(
            os.environ,
            DISPLAY=session.display,
            HOME=str(self.root / "home"),
            XDG_DATA_HOME=str(self.root / "data"),
            XDG_CONFIG_HOME=str(self.root / "config"),
            XDG_CACHE_HOME=str(self.root / "cache"),
            XDG_RUNTIME_DIR=str(self.root / "run"),
            PATH=f"{fake_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            NO_AT_BRIDGE="1",
        )
        self.env.pop("TOLMAK_FAKE_NVIDIA_SMI_GPUS", None)
        if gpu:
            self.env["TOLMAK_FAKE_NVIDIA_SMI_GPUS"] = str(source / "tests/shell/fixtures/nvidia-smi/gpus-24gib.txt")
        self.log = open(self.root / "program.log", "wb")
        self.process: subprocess.Popen | None = None

    def command(self) -> list[str]:
        return [str(self.program), "--dump-dom", str(self.dom_path)]

    def start(self) -> None:
        self.process = subprocess.Popen(self.command(), env=self.env, stdout=self.log, stderr=self.log)

    def run_again(self, extra_env: dict[str, str], timeout: float = 15) -> int:
        """A second start; returns its exit code (serving the bus meanwhile)."""
        second = subprocess.Popen(self.command(), env=dict(self.env, **extra_env), stdout=self.log,
                                  stderr=self.log)
        try:
            wait_until(lambda: second.poll() is not None, timeout, "the second start to exit")
        finally:
            stop_process(second)
        return second.returncode

    def page(self) -> dict:
        try:
            return json.loads(self.dom_path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return {}

    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout: float) -> int:
        wait_until(lambda: self.process.poll() is not None, timeout, "the program to exit")
        return self.process.returncode

    def stop(self) -> None:
        if self.alive():
            self.process.kill()
            self.process.wait()
        self.log.close()

    def cleanup(self) -> None:
        self.stop()
        # The program's own output is kept beside the screenshots.
        shutil.copyfile(self.root / "program.log", self.session.artefacts / f"{self.name}.log")
        shutil.rmtree(self.root, ignore_errors=True)

    def log_text(self) -> str:
        self.log.flush()
        return (self.root / "program.log").read_text(encoding="utf-8", errors="replace")


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise Failure(message)


def sni_properties(bus: Gio.DBusConnection, service: str) -> dict:
    reply = bus.call_sync(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def menu_items(bus: Gio.DBusConnection, service: str, menu_path: str) -> list[tuple[int, str]]:
    reply = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (_, _, children) = reply.unpack()
    items = []
    for child in children:
        item_id, properties, _ = child
        if properties.get("visible", True):
            items.append((item_id, properties.get("label", "")))
    return items


def menu_event(bus: Gio.DBusConnection, service: str, menu_path: str, item_id: int) -> None:
    try:
        bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
    except GLib.Error:
        pass  # "退出" may end the program before its answer leaves


def child_processes(pid: int) -> list[int]:
    children = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            children += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    return children


def listening_tcp_sockets(pids: list[int]) -> list[str]:
    inodes = set()
    for pid in pids:
        for fd in Path(f"/proc/{pid}/fd").iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    listening = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table, encoding="ascii") as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    listening.append(fields[1])
    return listening


def web_processes(pid: int) -> list[int]:
    found = []
    for child in child_processes(pid):
        try:
            if Path(f"/proc/{child}/comm").read_text().strip().startswith("WebKitWebProces"):
                found.append(child)
        except OSError:
            pass
    return found


def wait_for_page(app: Program, predicate, what: str) -> dict:
    return wait_until(lambda: (lambda page: page if page and predicate(page) else None)(app.page()), 45, what)


# --- scenarios -------------------------------------------------------------------


def scenario_guard_failure(program: Path, source: Path, session: Session) -> None:
    app = Program(program, source, session, "guard", gpu=False)
    try:
        # No lock folder can be made under a character device.
        app.env["XDG_RUNTIME_DIR"] = "/dev/null"
        app.start()
        code = app.wait_exit(20)
        expect(code == 101, f"a guard that cannot be created exits 101, got {code}")
        lines = [line for line in app.log_text().splitlines() if "single-instance" in line]
        expect(len(lines) == 1, f"one line on standard error names the guard, got {app.log_text()!r}")
    finally:
        app.cleanup()


def scenario_no_tray_host(program: Path, source: Path, session: Session) -> None:
    app = Program(program, source, session, "nohost", gpu=False)
    try:
        app.start()
        wait_for_page(app, lambda p: LOCK_TEXT in p.get("text", ""), "the lock screen")
        wait_until(lambda: session.window_state() == "viewable", 10, "the window")
        session.x11("close", TITLE)
        pump(1.5)
        # Nothing could bring a hidden window back: it stays mapped (minimise request only).
        expect(session.window_state() == "viewable", "without a tray host a close does not hide the window")
        expect(app.alive(), "a close request does not end the program")
        app.process.send_signal(signal.SIGINT)
        expect(app.wait_exit(15) == 0, "SIGINT leaves with code 0")
    finally:
        app.cleanup()


def start_x11_tray(session: Session, stack: contextlib.ExitStack, timeout: float = 45) -> None:
    """Starts trayer and waits until it owns the X11 tray selection. Its output
    is kept beside the screenshots; a trayer that ends first fails at once."""
    log_path = session.artefacts / "trayer.log"
    log = stack.enter_context(open(log_path, "wb"))
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request"],
                            env=dict(os.environ, DISPLAY=session.display), stdout=log, stderr=log)
    stack.callback(stop_process, tray)
    end = time.monotonic() + timeout
    while session.x11("tray-owner").returncode != 0:
        if tray.poll() is not None:
            raise Failure(f"trayer ended with code {tray.returncode} before it took the X11 tray selection; "
                          f"its output: {log_path.read_text(errors='replace')[-2000:]!r}")
        if time.monotonic() > end:
            raise Failure(f"trayer, still running after {timeout:.0f} s, has not taken the X11 tray selection; "
                          f"its output: {log_path.read_text(errors='replace')[-2000:]!r}")
        pump(0.1)


def scenario_x11_tray(program: Path, source: Path, session: Session) -> None:
    """No StatusNotifierWatcher on the bus, but an X11 system tray: the GtkStatusIcon takes its place."""
    with contextlib.ExitStack() as stack:
        start_x11_tray(session, stack)
        app = Program(program, source, session, "x11tray", gpu=False)
        stack.callback(app.cleanup)
        app.start()
        wait_for_page(app, lambda p: LOCK_TEXT in p.get("text", ""), "the lock screen")
        wait_until(lambda: session.window_state() == "viewable", 10, "the window")
        # Embedding is asynchronous: once the icon sits in the tray, a close hides the window.
        def hides_on_close() -> bool:
            session.x11("close", TITLE)
            pump(0.5)
            return session.window_state() == "unmapped"
        wait_until(hides_on_close, 15, "a close to hide the window (the status icon embedded in the X11 tray)")
        expect(app.alive(), "a close request does not end the program")
        code = app.run_again({})
        expect(code == 0, f"the second start exits 0, got {code}")
        wait_until(lambda: session.window_state() == "viewable", 10, "the second start to bring the window back")
        app.process.send_signal(signal.SIGTERM)
        expect(app.wait_exit(15) == 0, "SIGTERM leaves with code 0")


def scenario_incompatible(program: Path, source: Path, session: Session, bus: Gio.DBusConnection) -> None:
    watcher = FakeWatcher(bus)
    app = Program(program, source, session, "lock", gpu=False)
    try:
        app.start()
        page = wait_for_page(app, lambda p: LOCK_TEXT in p.get("text", ""), "the lock screen")
        expect(page["lock"] and not page["setupCard"], f"only the lock screen shows: {page}")
        expect(page["text"].strip() == LOCK_TEXT, f"the lock screen holds only its heading: {page['text']!r}")
        expect(page["title"] == TITLE and page["url"] == "app://localhost/index.html", f"page identity: {page}")
        window = wait_until(lambda: (lambda w: w if w and w["state"] == "viewable" else None)(session.window()), 10,
                            "the window")
        expect(window["size"] == (640, 700), f"the window opens at 640 x 700, got {window['size']}")
        expect(window["min"] == (480, 560), f"the window cannot shrink below 480 x 560, got {window['min']}")
        session.screenshot("lock-screen")

        expect(not listening_tcp_sockets([app.process.pid, *child_processes(app.process.pid)]),
               "the program and its helpers listen on no TCP port")

        # A web process that dies is replaced and the page comes back.
        web = web_processes(app.process.pid)
        expect(len(web) >= 1, "the page runs in a web process of its own")
        app.dom_path.unlink()
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        wait_for_page(app, lambda p: LOCK_TEXT in p.get("text", ""), "the page to come back after its web process died")
        expect(app.alive(), "the program survives its web process")

        # The tray item, as a host sees it.
        wait_until(lambda: watcher.items, 10, "the tray item to register with the watcher")
        service = watcher.items[0][0]
        props = sni_properties(bus, service)
        expect(props["Id"] == "main-tray", f"tray id: {props['Id']!r}")
        expect(props["ToolTip"][2] == TOOLTIP, f"tooltip: {props['ToolTip']!r}")
        expect(props["ItemIsMenu"] is False, "the menu does not open on a left click")
        expect(props["Title"] == "", "the tray item has no title")
        pixmaps = props["IconPixmap"]
        expect(len(pixmaps) == 1 and pixmaps[0][0] == 32 and pixmaps[0][1] == 32 and len(pixmaps[0][2]) == 4096,
               "the icon is the 32 x 32 default window icon")
        menu_path = props["Menu"]
        items = wait_until(lambda: menu_items(bus, service, menu_path) or None, 10, "the tray menu")
        expect([label for _, label in items] == MENU_LABELS, f"menu entries: {items}")
        ids = {label: item_id for item_id, label in items}

        # A close hides the window; the program goes on.
        session.x11("close", TITLE)
        wait_until(lambda: session.window_state() == "unmapped", 10, "the window to hide")
        expect(app.alive(), "a close request does not end the program")
        session.screenshot("closed-to-tray")

        # A second start shows it again and leaves at once, without probing the machine.
        probe_log = app.root / "second-probe.log"
        code = app.run_again({"TOLMAK_FAKE_NVIDIA_SMI_LOG": str(probe_log)})
        expect(code == 0, f"the second start exits 0, got {code}")
        wait_until(lambda: session.window_state() == "viewable", 10, "the second start to bring the window back")
        expect(not probe_log.exists(), "the second start did not run the probe")
        session.screenshot("second-start")

        # A left click on the tray item (Activate) and "显示窗口" bring it back too.
        session.x11("close", TITLE)
        wait_until(lambda: session.window_state() == "unmapped", 10, "the window to hide")
        bus.call_sync(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                      GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)
        wait_until(lambda: session.window_state() == "viewable", 10, "Activate to show the window")
        session.x11("close", TITLE)
        wait_until(lambda: session.window_state() == "unmapped", 10, "the window to hide")
        bus.call_sync(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
                      GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)
        pump(1.0)
        expect(session.window_state() == "unmapped", "a middle click does nothing")
        menu_event(bus, service, menu_path, ids["显示窗口"])
        wait_until(lambda: session.window_state() == "viewable", 10, "显示窗口 to show the window")

        # "退出" ends the program with 0.
        menu_event(bus, service, menu_path, ids["退出"])
        expect(app.wait_exit(15) == 0, "退出 leaves with code 0")
    finally:
        app.cleanup()
        watcher.close()


def card_lines(page: dict) -> list[str]:
    return [line.strip() for line in page.get("text", "").splitlines() if line.strip()]


def scenario_compatible(program: Path, source: Path, session: Session, bus: Gio.DBusConnection) -> None:
    watcher = FakeWatcher(bus)
    app = Program(program, source, session, "setup", gpu=True)
    try:
        app.start()
        page = wait_for_page(app, lambda p: p.get("setupCard"), "the setup card")
        expect(not page["lock"] and LOCK_TEXT not in page["text"], f"no lock screen on a compatible machine: {page}")
        # setup_start runs the plan; a build without release digests stops at the
        # manifest check, a failure that offers no retry.
        expected = ["内置资产清单未通过安全校验。"]
        try:
            page = wait_for_page(app, lambda p: card_lines(p) == expected, "the setup card's failure text")
        except Failure:
            raise Failure(f"the setup card shows {card_lines(app.page())}, expected {expected}")
        session.screenshot("setup-card")
        app.process.send_signal(signal.SIGTERM)
        expect(app.wait_exit(15) == 0, "SIGTERM leaves with code 0")
    finally:
        app.cleanup()
        watcher.close()


def memory_bytes() -> int:
    with open("/proc/meminfo", encoding="ascii") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    return 0


def driver_arguments(*extra_paths: str) -> argparse.Namespace | None:
    """The drivers' common options (and `extra_paths`, each one more path);
    None when not running inside a private session bus."""
    parser = argparse.ArgumentParser()
    for option in ("--program", "--tool", *extra_paths, "--source", "--artefacts"):
        parser.add_argument(option, required=True, type=Path)
    args = parser.parse_args()
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        print("run me inside dbus-run-session", file=sys.stderr)
        return None
    args.artefacts.mkdir(parents=True, exist_ok=True)
    return args


def main() -> int:
    args = driver_arguments()
    if args is None:
        return 2
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    session = Session(args.tool, args.artefacts)
    failures = 0
    scenarios = [
        ("guard failure exits 101", lambda: scenario_guard_failure(args.program, args.source, session)),
        ("no tray host: close minimises", lambda: scenario_no_tray_host(args.program, args.source, session)),
        ("no watcher, X11 tray: the status icon stands in", lambda: scenario_x11_tray(args.program, args.source, session)),
        ("incompatible machine: lock screen, tray, close, second start, quit",
         lambda: scenario_incompatible(args.program, args.source, session, bus)),
    ]
    if memory_bytes() >= 16 << 30:
        scenarios.append(("compatible machine: setup card",
                          lambda: scenario_compatible(args.program, args.source, session, bus)))
    else:
        print("SKIP compatible machine: this machine has less than 16 GiB of memory, so it is never compatible")
    try:
        for name, scenario in scenarios:
            try:
                scenario()
                print(f"PASS {name}")
            except Failure as failure:
                failures += 1
                print(f"FAIL {name}: {failure}")
    finally:
        session.close()
    print(f"screenshots in {args.artefacts}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
