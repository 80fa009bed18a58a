#!/usr/bin/env python3
"""The main screen in a real window: the API key tab over the real key
commands (a gnome-keyring Secret Service on the private session bus), the
chat tab against a fake runtime on 127.0.0.1:18081 that records what it
receives, and PDF attachments read by the shipped PDF library in its worker.

Runs the test host (tolmak-ui-host) with
  --answers      setup ready, the engine online, the gateway start answered
  --page-script  clicks and typing, done by scripts in the page
  --dump-dom     what the page shows
and, at the end, the real local_runtime_status against fake-llama-server on a
port of its own (TOLMAK_TEST_SUPERVISION).
Must run inside a private session bus (`dbus-run-session -- ...`) and owns
127.0.0.1:18081 while it runs. A screenshot of each state is kept.

Usage: main_screen_driver.py --program HOST --tool X11TOOL --fake-server FAKE_LLAMA_SERVER
                             --source SRC --artefacts DIR
"""

from __future__ import annotations

import base64
import contextlib
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from e2e_driver import (  # noqa: E402
    Failure, Program, Session, driver_arguments, expect, memory_bytes, stop_process, wait_until,
)

from gi.repository import Gio, GLib  # noqa: E402

MODEL = "tolmak3.8-27b"
READY = {
    "stage": "ready", "artifactLabel": None, "completedBytes": 0, "totalBytes": 0, "bytesPerSecond": 0,
    "estimatedSecondsRemaining": None, "errorCode": None, "message": "本地模型已就绪",
    "canPause": False, "canResume": False, "canRetry": False,
}
ONLINE = {
    "host": "127.0.0.1", "port": 18081, "engine": {"state": "online"}, "supervision": {"state": "managed"},
    "modelId": MODEL, "slots": {"state": "available", "totalSlots": 4, "processingSlots": 0},
    "promptThroughput": {"state": "unavailable"},
    "generationThroughput": {"state": "available", "tokensPerSecond": 12.345}, "lastDiagnostic": None,
}
BUNDLE = re.compile(r"地址: http://127\.0\.0\.1:18082/v1\n模型: tolmak3\.8-27b\nAPI Key: vzk_[0-9a-f]{64}")

# Helpers every page script starts with. Clicks and typing go through the
# page's own elements, so React sees the same events as from a user.
PRELUDE = r"""
const tk = {
  button(text, scope = document) {
    const found = [...scope.querySelectorAll('button')].find(
      (b) => b.textContent.trim() === text || b.getAttribute('aria-label') === text);
    if (!found) throw new Error('no button ' + text);
    return found;
  },
  row(label) {
    const found = [...document.querySelectorAll('.key-row')].find(
      (r) => r.querySelector('.key-label').textContent === label);
    if (!found) throw new Error('no key row ' + label);
    return found;
  },
  type(element, value) {
    const prototype = Object.getPrototypeOf(element);
    Object.getOwnPropertyDescriptor(prototype, 'value').set.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  },
  pick(files) {
    const transfer = new DataTransfer();
    for (const f of files) {
      const bytes = Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], f.name, { type: f.type }));
    }
    const input = document.querySelector('.chat-picker input');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  },
};
"""


class FakeRuntime(http.server.ThreadingHTTPServer):
    """127.0.0.1:18081 answering the chat request from a queue of replies and the
    CORS preflight the way the real server does (the page's origin is ours)."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self):
        self.received: list[dict] = []
        self.replies: list[tuple[int, bytes]] = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 18081), FakeRuntimeHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def reply_with(self, status: int, body: dict | str) -> None:
        data = body.encode() if isinstance(body, str) else json.dumps(body, ensure_ascii=False).encode()
        with self.lock:
            self.replies.append((status, data))

    def requests(self, method: str) -> list[dict]:
        with self.lock:
            return [r for r in self.received if r["method"] == method]


class FakeRuntimeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args) -> None:
        pass

    def _record(self, body: bytes) -> None:
        with self.server.lock:
            self.server.received.append({"method": self.command, "path": self.path,
                                         "headers": dict(self.headers.items()), "body": body})

    def _cors(self) -> None:
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin", "*"))

    def do_OPTIONS(self) -> None:
        self._record(b"")
        self.send_response(200)
        self._cors()
        self.send_header("Access-Control-Allow-Credentials", "true")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self) -> None:
        # The model list, so the program's gateway watchdog starts the protected gateway.
        data = json.dumps({"object": "list", "data": [{"id": MODEL, "object": "model"}]}).encode()
        self.send_response(200 if self.path == "/v1/models" else 404)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self) -> None:
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self._record(body)
        with self.server.lock:
            status, data = self.server.replies.pop(0) if self.server.replies else (500, b'{"error":"no reply"}')
        self.send_response(status)
        self._cors()
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class MainScreenHost(Program):
    """The test host with scripted answers and page scripts."""

    def __init__(self, program: Path, source: Path, session: Session, name: str):
        super().__init__(program, source, session, name, gpu=True)
        self.answers_path = self.root / "answers.json"
        self.script_path = self.root / "page-script.js"
        self.texts: list[str] = []  # every page text seen, for the secret scan
        self.set_answers({
            "setup_status": {"ok": READY},
            "local_runtime_status": {"ok": ONLINE},
            "start_authenticated_local_gateway": {"ok": {"status": "running"}},
        })

    def command(self) -> list[str]:
        return [*super().command(), "--answers", str(self.answers_path), "--page-script", str(self.script_path)]

    def set_answers(self, answers: dict) -> None:
        temporary = self.answers_path.with_suffix(".tmp")
        temporary.write_text(json.dumps(answers, ensure_ascii=False), encoding="utf-8")
        os.replace(temporary, self.answers_path)

    def page(self) -> dict:
        page = super().page()
        if page.get("text"):
            self.texts.append(page["text"])
        return page

    def run(self, body: str, timeout: float = 15):
        """Runs `body` (JavaScript ending in a `return`) in the page; returns its value."""
        out = Path(f"{self.script_path}.out")
        out.unlink(missing_ok=True)
        temporary = self.script_path.with_suffix(".tmp")
        script = "(() => {" + PRELUDE + "try { return JSON.stringify({ok: (() => {" + body + \
                 "})()}); } catch (e) { return JSON.stringify({error: String(e)}); } })()"
        # The host writes null when WebKit could not evaluate the script at all
        # (the page busy with a reload or a blocking dialog); that is worth a retry.
        for attempt in range(3):
            temporary.write_text(script, encoding="utf-8")
            os.replace(temporary, self.script_path)
            wait_until(lambda: out.exists(), timeout, "a page script to run")
            result = json.loads(out.read_text(encoding="utf-8"))
            out.unlink()
            if result is not None:
                break
            time.sleep(0.2)
        else:
            raise Failure("the page could not evaluate a script three times in a row")
        if "error" in result:
            raise Failure(f"page script failed: {result['error']}")
        return result.get("ok")

    def wait_text(self, predicate, what: str, timeout: float = 30) -> str:
        try:
            return wait_until(lambda: (lambda t: t if predicate(t) else None)(self.page().get("text", "")),
                              timeout, what)
        except Failure:
            raise Failure(f"{what}; the page shows {self.page().get('text', '')!r}")

    def message(self) -> str:
        return self.run("return document.querySelector('.message-line').textContent;")


def start_keyring(app: Program) -> subprocess.Popen:
    """A Secret Service for this run's HOME on the private bus, unlocked."""
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              env=app.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=app.log)
    daemon.stdin.write(b"tolmak-ui-test")
    daemon.stdin.close()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def owned() -> bool:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.secrets",)),
                              GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    try:
        wait_until(owned, 15, "gnome-keyring to own org.freedesktop.secrets")
    except BaseException:
        stop_process(daemon)
        raise
    return daemon


def pdf_file(source: Path, name: str) -> dict:
    data = (source / "tests/desktop/fixtures/pdf" / name).read_bytes()
    return {"name": name, "type": "application/pdf", "b64": base64.b64encode(data).decode()}


def text_file(name: str, text: str) -> dict:
    return {"name": name, "type": "text/plain", "b64": base64.b64encode(text.encode()).decode()}


def key_rows(app: MainScreenHost) -> list[list[str]]:
    return app.run("""return [...document.querySelectorAll('.key-row')].map((r) => [
        r.querySelector('.key-label').textContent, r.querySelector('.key-state').textContent,
        ...[...r.querySelectorAll('button')].map((b) => b.textContent)]);""")


def chips(app: MainScreenHost) -> list[str]:
    return app.run("return [...document.querySelectorAll('.chat-chip .chip-name')].map((c) => c.textContent);")


# --- the scenario, in steps ---------------------------------------------------------


def main_screen(app: MainScreenHost) -> None:
    app.wait_text(lambda t: "生成密钥" in t and "API Key" in t and "模型聊天" in t, "the main screen")
    app.wait_text(lambda t: "可用" in t, "the engine indicator to read 可用")
    # Watch the page for policy violations and workers from here on.
    app.run("""window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(
          e.violatedDirective + ' ' + e.blockedURI));
        const NativeWorker = window.Worker;
        window.__workers = [];
        window.Worker = function (url, options) { window.__workers.push(String(url)); return new NativeWorker(url, options); };
        window.Worker.prototype = NativeWorker.prototype;
        return true;""")
    tabs = app.run("return [...document.querySelectorAll('[role=tab]')].map((t) => [t.textContent, t.getAttribute('aria-selected')]);")
    expect(tabs == [["API Key", "true"], ["模型聊天", "false"]], f"tabs: {tabs}")
    popover = app.run("return [...document.querySelectorAll('.popover-row')].map((r) => r.textContent);")
    expect(popover == ["模型tolmak3.8-27b", "推理任务0 / 4", "最近 tok/s12.3"], f"popover rows: {popover}")
    app.session.screenshot("main-keys-empty")


def keys(app: MainScreenHost, session: Session) -> None:
    expect(app.run("return document.querySelector('.key-name').value;") == "API Key 1", "the name field offers API Key 1")
    for label in ("API Key 1", "API Key 2"):
        app.run("tk.button('生成密钥').click(); return true;")
        app.wait_text(lambda t, label=label: label in t and "密钥已生成" in t, f"{label} to be generated")
        wait_until(lambda: app.message() == "密钥已生成", 10, "the generated message")
    expect(key_rows(app) == [["API Key 1", "已启用", "复制密钥", "停用", "删除"],
                             ["API Key 2", "已启用", "复制密钥", "停用", "删除"]], f"rows: {key_rows(app)}")
    expect(app.run("return document.querySelector('.key-name').value;") == "API Key 3", "the field offers API Key 3")
    session.screenshot("main-keys-two")

    app.run("tk.button('停用', tk.row('API Key 1')).click(); return true;")
    wait_until(lambda: key_rows(app)[0] == ["API Key 1", "已停用", "启用", "删除"], 10, "API Key 1 disabled")
    app.run("tk.button('启用', tk.row('API Key 1')).click(); return true;")
    wait_until(lambda: key_rows(app)[0][1] == "已启用", 10, "API Key 1 enabled again")

    app.run("tk.button('复制密钥', tk.row('API Key 2')).click(); return true;")
    wait_until(lambda: app.message() == "密钥配置已复制", 10, "the copy message")
    clip = session.x11("clipboard")
    # The secret itself is never printed.
    expect(clip.returncode == 0 and BUNDLE.fullmatch(clip.stdout) is not None,
           f"the clipboard holds exactly the three bundle lines (exit {clip.returncode}, "
           f"{len(clip.stdout)} characters, lines {[line.split(':')[0] for line in clip.stdout.splitlines()]})")

    # The copied key is accepted by the gateway the program itself started; another is not.
    secret = clip.stdout.rsplit("API Key: ", 1)[-1]
    wait_until(lambda: gateway_models(secret)[0] == 200, 20, "the protected gateway to accept the copied key")
    status, body = gateway_models(secret)
    expect(MODEL in body, "the gateway relays the model list")
    expect(gateway_models("vzk_" + "0" * 64)[0] == 401, "the gateway refuses a key it did not issue")

    app.run("tk.button('删除', tk.row('API Key 1')).click(); return true;")
    wait_until(lambda: [r[0] for r in key_rows(app)] == ["API Key 2"], 10, "API Key 1 deleted")
    session.screenshot("main-keys-after-delete")
    expect(not app.run("return document.documentElement.outerHTML.includes('vzk_');"), "no secret in the page")


def gateway_models(secret: str) -> tuple[int, str]:
    """GET /v1/models through 127.0.0.1:18082 with the key; (0, "") while nothing answers."""
    request = urllib.request.Request("http://127.0.0.1:18082/v1/models",
                                     headers={"Authorization": f"Bearer {secret}"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()
    except OSError:
        return 0, ""


def tabs_keep_state(app: MainScreenHost) -> None:
    app.run("tk.type(document.querySelector('.key-name'), '保留的名称'); return true;")
    app.run("document.querySelectorAll('[role=tab]')[1].click(); return true;")
    app.wait_text(lambda t: "输入消息即可开始聊天" in t, "the chat tab")
    app.run("tk.type(document.querySelector('.chat-input'), '草稿'); return true;")
    app.run(f"tk.pick([{json.dumps(text_file('notes.md', '# 笔记'))}]); return true;")
    wait_until(lambda: chips(app) == ["notes.md"], 10, "the picked file's chip")
    app.run("document.querySelectorAll('[role=tab]')[0].click(); return true;")
    expect(app.run("return document.querySelector('.key-name').value;") == "保留的名称", "the name field is kept")
    app.run("document.querySelectorAll('[role=tab]')[1].click(); return true;")
    expect(app.run("return document.querySelector('.chat-input').value;") == "草稿", "the draft is kept")
    expect(chips(app) == ["notes.md"], "the pending file is kept")
    app.run("tk.button('移除 notes.md').click(); tk.type(document.querySelector('.chat-input'), ''); return true;")
    wait_until(lambda: chips(app) == [], 10, "the chip to go")


def send(app: MainScreenHost, text: str) -> None:
    app.run(f"tk.type(document.querySelector('.chat-input'), {json.dumps(text)}); return true;")
    app.run("tk.button('发送消息').click(); return true;")


def chat(app: MainScreenHost, runtime: FakeRuntime, session: Session) -> None:
    runtime.reply_with(200, {"id": "c1", "object": "chat.completion", "model": MODEL,
                             "choices": [{"index": 0, "finish_reason": "stop",
                                          "message": {"role": "assistant", "content": "来自本机模型的回复"}}]})
    send(app, "你好")
    app.wait_text(lambda t: "来自本机模型的回复" in t, "the reply")
    posts = runtime.requests("POST")
    expect(len(posts) == 1, f"one chat request, got {len(posts)}")
    post = posts[0]
    expect(post["path"] == "/v1/chat/completions", f"path: {post['path']}")
    expect(post["body"] == ('{"model":"tolmak3.8-27b","messages":[{"role":"user","content":"你好"}],'
                            '"stream":false}').encode(), f"body: {post['body']!r}")
    headers = {k.lower(): v for k, v in post["headers"].items()}
    expect(headers.get("content-type") == "application/json", f"content type: {headers.get('content-type')}")
    expect("authorization" not in headers and "x-api-key" not in headers, f"no key is sent: {headers}")
    session.screenshot("main-chat-reply")

    runtime.reply_with(500, {"error": {"message": "boom"}})
    send(app, "再来一次")
    wait_until(lambda: app.message() == "发送失败", 20, "the failure message")
    expect(app.run("return document.querySelector('.chat-input').disabled;") is False, "the input is enabled again")
    session.screenshot("main-chat-failed")


def pdfs(app: MainScreenHost, runtime: FakeRuntime, source: Path, session: Session) -> None:
    expect(app.run("return window.__workers.length;") == 0, "no worker before the first PDF")
    for name, message in (("101-pages.pdf", "文件解析失败"), ("no-text.pdf", "文件中没有可读取的文字"),
                          ("damaged.pdf", "文件解析失败")):
        app.run(f"tk.pick([{json.dumps(pdf_file(source, name))}]); return true;")
        wait_until(lambda message=message: app.message() == message, 30, f"{name} to be refused with {message}")
        expect(chips(app) == [], f"nothing of {name} is pending")
    app.run(f"tk.pick([{json.dumps(pdf_file(source, 'two-pages.pdf'))}, "
            f"{json.dumps(pdf_file(source, 'chinese-cmap.pdf'))}]); return true;")
    wait_until(lambda: chips(app) == ["two-pages.pdf", "chinese-cmap.pdf"], 30, "both PDFs to be pending")
    session.screenshot("main-chat-pdfs")
    workers = app.run("return window.__workers;")
    expect(len(workers) == 1 and re.fullmatch(r"(app://localhost)?/assets/pdf\.worker[^/]*\.mjs", workers[0]),
           f"one worker, from our origin, for all PDFs: {workers}")

    runtime.reply_with(200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": "已阅读"}}]})
    app.run("tk.button('发送消息').click(); return true;")
    app.wait_text(lambda t: "已阅读" in t, "the reply to the files")
    body = json.loads(runtime.requests("POST")[-1]["body"])
    last = body["messages"][-1]["content"]
    expect(last == "请阅读并分析我上传的文件。"
           "\n\n--- 用户上传的PDF文件：two-pages.pdf ---\nHello from page one\n\nSecond page text\n--- 文件结束 ---"
           "\n\n--- 用户上传的PDF文件：chinese-cmap.pdf ---\n中文文档测试\n--- 文件结束 ---",
           f"the files' text as sent: {last!r}")
    # The failed message of the chat step is still in the history.
    expect([m["content"] for m in body["messages"][:3]] == ["你好", "来自本机模型的回复", "再来一次"],
           f"history: {body['messages'][:3]}")


def compact(app: MainScreenHost, session: Session) -> None:
    session.x11("resize", "朔禾本地模型中台", "560", "700")
    wait_until(lambda: app.run("return window.innerWidth;") == 560, 10, "the window to be 560 px wide")
    expect(app.run("return getComputedStyle(document.querySelector('.chat-hint')).display;") == "none",
           "the keyboard hint is hidden in the compact layout")
    session.screenshot("main-chat-compact")
    app.run("document.querySelectorAll('[role=tab]')[0].click(); return true;")
    direction = app.run("return getComputedStyle(document.querySelector('.key-create')).flexDirection;")
    expect(direction == "column", f"the creation row is stacked: {direction}")
    heights = app.run("return ['.key-name', '.key-generate'].map((s) => document.querySelector(s).offsetHeight);")
    expect(heights == [46, 46], f"the stacked field and button keep their height: {heights}")
    session.screenshot("main-keys-compact")


def popover_rows(app: MainScreenHost) -> list[str]:
    return app.run("return [...document.querySelectorAll('.popover-row')].map((r) => r.textContent);")


def real_engine_state(app: MainScreenHost, fake_server: Path, port: int, helpers: list) -> None:
    """The dispatcher's own local_runtime_status: offline with the last
    diagnostic (the watchdog finds no installed runtime here, so recovery is
    blocked), then online once the stand-in server answers on the port."""
    logs = app.root / "data" / "TolmakLocalGateway" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    (logs / "runtime-diagnostics.log").write_text("1700000000000 runtime_error=out_of_memory\n")
    app.set_answers({"setup_status": {"ok": READY},
                     "start_authenticated_local_gateway": {"ok": {"status": "running"}}})
    wait_until(lambda: "不可用" in app.page().get("text", ""), 20, "the indicator to read 不可用")
    rows = popover_rows(app)
    expect(rows == ["模型—", "推理任务—", "最近 tok/s不可用", "最近错误显存或内存不足"], f"offline popover: {rows}")
    model = app.root / "m.gguf"
    model.touch()
    server = subprocess.Popen(
        [str(fake_server), "--model", str(model), "--host", "127.0.0.1", "--port", str(port), "--alias", MODEL,
         "--ctx-size", "0", "--parallel", "2", "--gpu-layers", "999", "--cache-type-k", "q4_0",
         "--cache-type-v", "q4_0", "--fit", "on", "--fit-ctx", "8192", "--jinja", "--flash-attn", "on", "--metrics"],
        env=dict(app.env, TOLMAK_FAKE_LLAMA_SCENARIO=""), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helpers.append(server)
    wait_until(lambda: "可用" in app.page().get("text", "") and "不可用" not in app.page().get("text", ""), 30,
               "the indicator to read 可用")
    rows = popover_rows(app)
    expect(rows == ["模型tolmak3.8-27b", "推理任务0 / 2", "最近 tok/s25.0"], f"online popover: {rows}")
    app.session.screenshot("main-engine-online")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def no_secret_outside_keyring(app: MainScreenHost) -> None:
    keyrings = app.root / "data" / "keyrings"
    leaks = []
    for path in app.root.rglob("*"):
        if path.is_file() and keyrings not in path.parents and b"vzk_" in path.read_bytes():
            leaks.append(str(path.relative_to(app.root)))
    expect(not leaks, f"files holding a secret: {leaks}")
    expect(not any("vzk_" in text for text in app.texts), "no secret in any page text")
    expect("vzk_" not in app.log_text(), "no secret in the program's output")


def scenario(program: Path, fake_server: Path, source: Path, session: Session) -> None:
    # Ended in reverse order on every path: the program first, then its helpers, then the fake runtime.
    with contextlib.ExitStack() as stack:
        runtime = FakeRuntime()
        stack.callback(runtime.server_close)
        stack.callback(runtime.shutdown)
        helpers: list[subprocess.Popen] = []
        stack.callback(lambda: [stop_process(helper, grace=10) for helper in helpers])
        app = MainScreenHost(program, source, session, "main")
        stack.callback(app.cleanup)
        port = free_port()
        seam = app.root / "supervision.json"
        seam.write_text(json.dumps({"runtimePort": port, "watchdogPeriodMs": 700}))
        app.env["TOLMAK_TEST_SUPERVISION"] = str(seam)
        helpers.append(start_keyring(app))
        app.start()
        main_screen(app)
        keys(app, session)
        tabs_keep_state(app)
        chat(app, runtime, session)
        pdfs(app, runtime, source, session)
        compact(app, session)
        real_engine_state(app, fake_server, port, helpers)
        violations = app.run("return window.__violations;")
        expect(violations == [], f"policy violations in the page: {violations}")
        expect("Content Security Policy" not in app.log_text(), "no policy violation in the console")
        preflights = runtime.requests("OPTIONS")
        expect(preflights and all(p["path"] == "/v1/chat/completions" for p in preflights),
               "the chat request was preflighted")
        no_secret_outside_keyring(app)


def main() -> int:
    args = driver_arguments("--fake-server")
    if args is None:
        return 2
    if memory_bytes() < 16 << 30:
        print("SKIP: this machine has less than 16 GiB of memory, so it is never compatible")
        return 77
    session = Session(args.tool, args.artefacts)
    try:
        scenario(args.program, args.fake_server, args.source, session)
        print("PASS main screen: keys, clipboard, tabs, chat, PDFs, compact layout, real engine state")
        return 0
    except Failure as failure:
        print(f"FAIL main screen: {failure}")
        return 1
    finally:
        session.close()
        print(f"screenshots in {args.artefacts}")


if __name__ == "__main__":
    sys.exit(main())
