#!/usr/bin/env python3
"""First-run setup end to end: build/tolmak-invoke on a machine made
compatible by the fake nvidia-smi, fetching two small runtime ZIPs and a
small GGUF of the product's identity from build/tolmak-test-https-server
through the TOLMAK_TEST_PROVISIONING seam, each scenario in a fresh data
folder, polling setup_status every 50 ms.

usage: setup_end_to_end_test.py <tolmak-invoke> <tolmak-test-https-server> <source dir>
"""
import contextlib
import ctypes
import hashlib
import io
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

INVOKE, SERVER, SRC = sys.argv[1:4]
WORK = tempfile.mkdtemp(prefix="tolmak-setup-e2e-")
FAILS = []
READY = "模型与推理引擎已准备完成。"
LEGACY_READY = "已复用来源未知的本机遗留模型（只读），未复制或覆盖该文件。"
GIB2 = 2 * 1024 ** 3

SERVER_SCRIPT = b"""#!/bin/sh
case "$1" in
  --version) printf 'version: 10448 (ad1de39e0)\\nbuild 10448\\ncommit ad1de39e0\\n' ;;
  --help) printf -- '--host HOST\\n--port PORT\\n--jinja\\n--gpu-layers N\\n' ;;
  *) exit 9 ;;
esac
"""


# Every process a scenario starts; whatever is still running when the scenario
# ends, by returning or by raising, is stopped before the next one begins.
STARTED = []
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def end_with_driver():
    # Runs in the child before exec: if the driver itself is killed, the
    # kernel ends the child too instead of leaving it holding ctest's output.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(args, **options):
    proc = subprocess.Popen(args, preexec_fn=end_with_driver, **options)
    STARTED.append(proc)
    return proc


def stop_started():
    """Ends what is left: closes its input, asks it to end, kills it after 5 s."""
    while STARTED:
        proc = STARTED.pop()
        if proc.poll() is None:
            try:
                if proc.stdin:
                    proc.stdin.close()
            except OSError:
                pass
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdin, proc.stdout):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass


def check(name, ok, detail=""):
    if not ok:
        FAILS.append(name)
        print(f"FAIL {name} {detail}", flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data)
    return buf.getvalue()


def gguf_bytes(size):
    """The product model's identity: tolmak35, file type 14, 27,320,697,856 parameters; data padded."""
    def s(text):
        b = text.encode()
        return struct.pack("<Q", len(b)) + b
    out = b"GGUF" + struct.pack("<IQQ", 3, 1, 2)
    out += s("general.architecture") + struct.pack("<I", 8) + s("tolmak35")
    out += s("general.file_type") + struct.pack("<II", 4, 14)
    out += s("w") + struct.pack("<I", 1) + struct.pack("<Q", 27320697856) + struct.pack("<IQ", 12, 0)
    return out + b"\0" * (size - len(out))


LLAMA = zip_bytes([("llama-server.exe", SERVER_SCRIPT), ("ggml.dll", b"ggml")])
CUDA = zip_bytes([("cudart64_12.dll", b"cudart")])
MODEL = gguf_bytes(1 << 20)
FILES = {"llama-binaries": ("/llama.zip", LLAMA), "cuda-runtime-dlls": ("/cudart.zip", CUDA),
         "tolmak3.8-27b-ud-q4-k-xl": ("/model.gguf", MODEL)}


class Server:
    """tolmak-test-https-server over a folder of the three files, with an optional fault script."""

    def __init__(self, tag, script=None, files=None):
        self.root = os.path.join(WORK, tag, "serve")
        os.makedirs(self.root)
        for path, data in (files or {p: d for p, d in FILES.values()}).items():
            with open(self.root + path, "wb") as f:
                f.write(data)
        self.ca = os.path.join(WORK, tag, "ca.pem")
        self.log = os.path.join(WORK, tag, "requests.log")
        args = [SERVER, "--root", self.root, "--ca-out", self.ca, "--log", self.log]
        if script:
            with open(os.path.join(WORK, tag, "script.json"), "w") as f:
                json.dump(script, f)
            args += ["--script", os.path.join(WORK, tag, "script.json")]
        self.proc = spawn(args, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def requests(self):
        time.sleep(0.1)  # the log is written every 20 ms
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


class Scenario:
    """A fresh data folder, a seam file and tolmak-invoke processes over them."""

    def __init__(self, tag, server, **seam):
        self.tag, self.server = tag, server
        self.data = os.path.join(WORK, tag, "data")
        self.base = os.path.join(self.data, "TolmakLocalGateway")
        run = os.path.join(WORK, tag, "run")
        os.makedirs(run, mode=0o700)
        legacy = os.path.join(WORK, tag, "legacy")
        os.makedirs(legacy, exist_ok=True)
        values = {"artifacts": {}, "llamaServerSha256": sha(SERVER_SCRIPT), "legacyRoot": legacy,
                  "caFile": server.ca, "freeSpaceBytes": 10 ** 13, "probeTimeoutMs": 10000}
        for artifact_id, (path, data) in FILES.items():
            values["artifacts"][artifact_id] = {"downloadUrl": f"https://127.0.0.1:{server.port}{path}",
                                                "bytes": len(data), "sha256": sha(data)}
        for key, value in seam.items():
            values[key] = value
        self.seam = os.path.join(WORK, tag, "seam.json")
        self.write_seam(values)
        self.env = dict(os.environ, XDG_DATA_HOME=self.data, XDG_RUNTIME_DIR=run, HOME=os.path.join(WORK, tag),
                        TOLMAK_TEST_PROVISIONING=self.seam,
                        PATH=f"{SRC}/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin",
                        TOLMAK_FAKE_NVIDIA_SMI_GPUS=f"{SRC}/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt")
        self.proc = None

    def write_seam(self, values):
        self.values = values
        with open(self.seam, "w") as f:
            json.dump(values, f)

    def start(self):
        self.proc = spawn([INVOKE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env, text=True, bufsize=1)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            answer = self.proc.stdout.readline()
            if not answer:
                raise RuntimeError("tolmak-invoke ended")
            if answer.startswith("ok "):
                return json.loads(answer[3:])
            if answer.startswith("err "):
                return answer[4:].rstrip("\n")

    def wait(self, until=("ready", "failed", "paused"), seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            status = self.ask("setup_status")
            if status["stage"] in until:
                return status
            time.sleep(0.05)
        raise RuntimeError(f"{self.tag}: no {until} within {seconds} s")

    def run(self, command="setup_start"):
        if self.proc is None:
            self.start()
        self.ask(command)
        return self.wait()

    def stop(self):
        if self.proc:
            self.proc.stdin.close()
            self.proc.wait(30)
            self.proc = None

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def task_records(self):
        out = {}
        for folder in ("downloads/runtime", "downloads/models"):
            records = self.path(folder, ".tolmak-local-gateway-download-tasks")
            for name in sorted(os.listdir(records)) if os.path.isdir(records) else []:
                with open(os.path.join(records, name)) as f:
                    record = json.load(f)
                out[record["artifactId"]] = record
        return out

    def partials(self):
        found = []
        for folder in ("downloads/runtime", "downloads/models"):
            d = self.path(folder)
            found += [n for n in os.listdir(d) if n.endswith(".part")] if os.path.isdir(d) else []
        return found


def model_partial(sc):
    d = sc.path("downloads", "models")
    parts = [n for n in os.listdir(d) if n.endswith(".part")]
    return os.path.join(d, parts[0]) if parts else None


def file_sha(path):
    with open(path, "rb") as f:
        return sha(f.read())


def fresh_then_second_run():
    server = Server("fresh")
    sc = Scenario("fresh", server)
    status = sc.run()
    check("fresh ready", status["stage"] == "ready" and status["message"] == READY, status)
    check("fresh server installed", os.access(sc.path("runtime", "b10448-cuda12.4", "llama-server.exe"), os.X_OK))
    check("fresh model", file_sha(sc.path("models", "tolmak3.8-27b", "Tolmak3.8-27B-UD-Q4_K_XL.gguf")) == sha(MODEL))
    with open(sc.path("models", "tolmak3.8-27b", "model-verification.v1.json")) as f:
        keys = list(json.load(f).keys())
    check("verification record keys", keys == ["schemaVersion", "bytes", "sha256", "modifiedUnixNanos"], keys)
    with open(sc.path("models", "tolmak3.8-27b", "model-origin.v1.json")) as f:
        keys = list(json.load(f).keys())
    check("origin record keys sorted", keys == sorted(keys) and len(keys) == 9, keys)
    records = sc.task_records()
    check("task records completed", len(records) == 3 and all(r["state"] == "completed" for r in records.values()),
          records)
    check("no partial left", sc.partials() == [], sc.partials())
    check("no download left", not os.listdir(sc.path("downloads", "models")) or
          os.listdir(sc.path("downloads", "models")) == [".tolmak-local-gateway-download-tasks"])
    requests = server.requests()
    check("fresh requests", [r["path"] for r in requests] == ["/llama.zip", "/cudart.zip", "/model.gguf"], requests)
    check("fresh without Range, identity", all(r["range"] is None and r["acceptEncoding"] == "identity"
                                               for r in requests), requests)
    sc.stop()

    # A second process over the same folder: ready without any request.
    before = len(server.requests())
    status = sc.run()
    check("second run ready", status["stage"] == "ready" and status["message"] == READY, status)
    check("second run offline", len(server.requests()) == before, server.requests()[before:])
    sc.stop()
    server.stop()


def pause_and_resume():
    trickle = [{"kind": "trickle", "bytes": 8192, "pauseMs": 20}]
    server = Server("pause", {"/model.gguf": trickle})
    sc = Scenario("pause", server)
    sc.start()
    sc.ask("setup_start")
    status = sc.wait(until=("downloadingModel",))
    while status["completedBytes"] == 0:
        status = sc.ask("setup_status")
    paused = sc.ask("setup_pause")
    check("pause asked", paused["canPause"] is False and paused["message"] == "正在安全暂停下载…", paused)
    status = sc.wait()
    check("paused status", status["stage"] == "paused" and status["message"] == "下载已暂停，可继续断点下载。" and
          status["canResume"] and not status["canRetry"] and not status["canPause"] and
          status["artifactLabel"] == "Tolmak3.8-27B UD-Q4_K_XL" and status["bytesPerSecond"] == 0 and
          status["estimatedSecondsRemaining"] is None and 0 < status["completedBytes"] < len(MODEL), status)
    partial = model_partial(sc)
    held = os.path.getsize(partial)
    record = sc.task_records()["tolmak3.8-27b-ud-q4-k-xl"]
    check("paused record", record["state"] == "paused" and record["completedBytes"] == held, (record, held))
    status = sc.run("setup_resume")
    check("resumed ready", status["stage"] == "ready", status)
    model_requests = [r for r in server.requests() if r["path"] == "/model.gguf"]
    check("resume asks the rest", model_requests[-1]["range"] == f"bytes={held}-", model_requests)
    check("resumed digest", file_sha(sc.path("models", "tolmak3.8-27b", "Tolmak3.8-27B-UD-Q4_K_XL.gguf")) ==
          sha(MODEL))
    sc.stop()
    server.stop()


def kill_and_restart():
    trickle = [{"kind": "trickle", "bytes": 8192, "pauseMs": 20}]
    server = Server("kill", {"/model.gguf": trickle})
    sc = Scenario("kill", server)
    sc.start()
    sc.ask("setup_start")
    status = sc.wait(until=("downloadingModel",))
    while status["completedBytes"] == 0:
        status = sc.ask("setup_status")
    time.sleep(0.2)
    sc.proc.kill()
    sc.proc.wait()
    sc.proc = None
    held = os.path.getsize(model_partial(sc))
    check("killed mid-download", 0 < held < len(MODEL), held)
    # Free space counts only what is left to fetch: one byte short fails, exactly enough passes.
    need = 2 * (len(MODEL) - held) + GIB2
    sc.write_seam(dict(sc.values, freeSpaceBytes=need - 1))
    status = sc.run()
    check("restart short of space", status["stage"] == "failed" and status["errorCode"] == "insufficientDisk", status)
    sc.stop()
    sc.write_seam(dict(sc.values, freeSpaceBytes=need))
    status = sc.run()
    check("restart ready", status["stage"] == "ready", status)
    model_requests = [r for r in server.requests() if r["path"] == "/model.gguf"]
    check("restart resumes", model_requests[-1]["range"] == f"bytes={held}-", model_requests)
    check("restart digest", file_sha(sc.path("models", "tolmak3.8-27b", "Tolmak3.8-27B-UD-Q4_K_XL.gguf")) ==
          sha(MODEL))
    sc.stop()
    server.stop()


@contextlib.contextmanager
def llama_binaries(data):
    """Serves and expects `data` as the llama-binaries archive while the block runs."""
    global FILES
    saved = FILES
    FILES = dict(saved, **{"llama-binaries": ("/llama.zip", data)})
    try:
        yield
    finally:
        FILES = saved


def hostile_archive():
    hostile = zip_bytes([("llama-server.exe", SERVER_SCRIPT), ("../escaped.dll", b"x")])
    with llama_binaries(hostile):
        server = Server("hostile")
        sc = Scenario("hostile", server)
        status = sc.run()
        check("hostile failed", status["stage"] == "failed" and status["errorCode"] == "unsafeArchive" and
              status["message"] == "llama.cpp runtime 未能安全安装。" and status["canRetry"], status)
        runtime = sc.path("runtime")
        check("hostile leaves nothing", os.listdir(runtime) == [], os.listdir(runtime))
        check("hostile writes nothing outside", not any("escaped" in f for _, _, fs in os.walk(WORK) for f in fs))
        check("hostile archives kept", file_sha(sc.path("downloads", "runtime", "llama-b10448-bin-win-cuda-12.4-x64.zip"))
              == sha(hostile))
        sc.stop()
        server.stop()


def killed_while_installing():
    """Killed while the unpacked server is checked: the next run removes the staging folder left behind."""
    hold = os.path.join(WORK, "install-kill", "hold")
    script = SERVER_SCRIPT.replace(b'case "$1" in', b'while [ -e %s ]; do sleep 0.05; done\ncase "$1" in' % hold.encode())
    with llama_binaries(zip_bytes([("llama-server.exe", script), ("ggml.dll", b"ggml")])):
        server = Server("install-kill")
        sc = Scenario("install-kill", server, llamaServerSha256=sha(script))
    open(hold, "w").close()
    runtime = sc.path("runtime")
    sc.start()
    sc.ask("setup_start")
    sc.wait(until=("installingRuntime",))

    def staged():
        # The runtime folder itself may not exist yet when the stage is first reported.
        names = os.listdir(runtime) if os.path.isdir(runtime) else []
        return any(os.path.exists(os.path.join(runtime, n, "llama-server.exe")) for n in names)

    deadline = time.time() + 30
    while not staged():
        if time.time() > deadline:
            raise RuntimeError("no staged server within 30 s")
        time.sleep(0.05)
    time.sleep(0.2)  # the probe of the staged server is waiting on the hold file
    sc.proc.kill()
    sc.proc.wait()
    sc.proc = None
    left = os.listdir(runtime)
    check("killed while installing", len(left) == 1 and left[0].startswith(".b10448-cuda12.4.staging-"), left)
    os.remove(hold)
    status = sc.run()
    check("after the kill ready", status["stage"] == "ready", status)
    check("after the kill one runtime folder", os.listdir(runtime) == ["b10448-cuda12.4"], os.listdir(runtime))
    sc.stop()
    server.stop()


def invalid_manifest():
    server = Server("manifest")
    sc = Scenario("manifest", server)
    values = json.loads(json.dumps(sc.values))
    values["artifacts"]["llama-binaries"]["downloadUrl"] = f"http://127.0.0.1:{server.port}/llama.zip"
    sc.write_seam(values)
    status = sc.run()
    check("invalid manifest", status["stage"] == "failed" and status["errorCode"] == "invalidManifest" and
          status["message"] == "内置资产清单未通过安全校验。" and not status["canRetry"], status)
    check("invalid manifest creates nothing", not os.path.exists(sc.base))
    check("invalid manifest fetches nothing", server.requests() == [])
    sc.stop()
    server.stop()


def retries():
    cut = {"kind": "cutAfter", "bytes": 10}
    server = Server("retries", {"/cudart.zip": [cut, cut], "/model.gguf": [{"kind": "status", "status": 404}] * 3})
    sc = Scenario("retries", server)
    status = sc.run()
    check("three 404", status["stage"] == "failed" and status["errorCode"] == "downloadNetwork" and
          status["message"] == "网络下载失败，已保留断点。", status)
    times = [r["unixMillis"] for r in server.requests() if r["path"] == "/cudart.zip"]
    check("cuts retried", len(times) == 3 and times[1] - times[0] >= 250 and times[2] - times[1] >= 500, times)
    check("runtime after two cuts", os.path.exists(sc.path("runtime", "b10448-cuda12.4", "cudart64_12.dll")))
    sc.stop()
    server.stop()


def legacy_model():
    server = Server("legacy")
    sc = Scenario("legacy", server)
    legacy = os.path.join(sc.values["legacyRoot"], "tolmak3.8-27b", "Tolmak3.8-27B-UD-Q4_K_XL.gguf")
    os.makedirs(os.path.dirname(legacy))
    with open(legacy, "wb") as f:
        f.write(MODEL)
    os.chmod(legacy, 0o444)
    stamp = os.stat(legacy).st_mtime_ns
    sc.write_seam(dict(sc.values, legacyModel={"bytes": len(MODEL), "sha256": sha(MODEL)}))
    status = sc.run()
    check("legacy ready", status["stage"] == "ready" and status["message"] == LEGACY_READY, status)
    check("legacy untouched", os.stat(legacy).st_mtime_ns == stamp and file_sha(legacy) == sha(MODEL))
    check("legacy no model request", all(r["path"] != "/model.gguf" for r in server.requests()))
    check("legacy runtime installed first", os.path.exists(sc.path("runtime", "b10448-cuda12.4", "llama-server.exe")))
    sc.stop()
    # A legacy file that fails: the model is downloaded without a word.
    sc.write_seam(dict(sc.values, legacyModel={"bytes": len(MODEL), "sha256": "0" * 64}))
    status = sc.run()
    check("failing legacy downloads", status["stage"] == "ready" and status["message"] == READY, status)
    sc.stop()
    server.stop()


def body_faults():
    # A body with another digest: the partial is dropped and the failure is downloadHash.
    other = bytearray(MODEL)
    other[-1] ^= 1
    files = {p: d for p, d in FILES.values()}
    files["/model.gguf"] = bytes(other)
    server = Server("hash", files=files)
    sc = Scenario("hash", server)
    status = sc.run()
    check("wrong digest", status["stage"] == "failed" and status["errorCode"] == "downloadHash" and
          status["message"] == "下载文件 SHA-256 校验失败。", status)
    check("wrong digest drops the partial", model_partial(sc) is None, sc.partials())
    sc.stop()
    server.stop()

    # A short body is downloadSize; the next start resumes from what arrived.
    server = Server("short", {"/model.gguf": [{"kind": "shortBody", "bytes": 5000}]})
    sc = Scenario("short", server)
    status = sc.run()
    check("short body", status["stage"] == "failed" and status["errorCode"] == "downloadSize", status)
    status = sc.run("setup_retry")
    check("short body resumed", status["stage"] == "ready", status)
    ranges = [r["range"] for r in server.requests() if r["path"] == "/model.gguf"]
    check("short body resumes at its length", ranges == [None, "bytes=5000-"], ranges)
    sc.stop()
    server.stop()

    # A long body stops at the size; the next start finds the whole file and asks nothing.
    server = Server("long", {"/model.gguf": [{"kind": "longBody", "bytes": 10}]})
    sc = Scenario("long", server)
    status = sc.run()
    check("long body", status["stage"] == "failed" and status["errorCode"] == "downloadSize", status)
    partial = model_partial(sc)
    check("long body partial at the size", partial is not None and os.path.getsize(partial) == len(MODEL))
    before = len([r for r in server.requests() if r["path"] == "/model.gguf"])
    status = sc.run("setup_retry")
    check("long body then ready", status["stage"] == "ready", status)
    check("long body no second request",
          len([r for r in server.requests() if r["path"] == "/model.gguf"]) == before, server.requests())
    sc.stop()
    server.stop()


def damaged_files():
    server = Server("damaged")
    sc = Scenario("damaged", server)
    check("damaged first run", sc.run()["stage"] == "ready")
    sc.stop()
    # A valid legacy file is present too: the damaged managed model still wins the decision.
    legacy = os.path.join(sc.values["legacyRoot"], "tolmak3.8-27b", "Tolmak3.8-27B-UD-Q4_K_XL.gguf")
    os.makedirs(os.path.dirname(legacy))
    with open(legacy, "wb") as f:
        f.write(MODEL)
    sc.write_seam(dict(sc.values, legacyModel={"bytes": len(MODEL), "sha256": sha(MODEL)}))
    model = sc.path("models", "tolmak3.8-27b", "Tolmak3.8-27B-UD-Q4_K_XL.gguf")
    with open(model, "r+b") as f:
        f.seek(len(MODEL) - 1)
        f.write(b"\x01")
    # The runtime archives: one of another digest, the other of another size; the runtime itself gone.
    shutil.rmtree(sc.path("runtime", "b10448-cuda12.4"))
    llama = sc.path("downloads", "runtime", "llama-b10448-bin-win-cuda-12.4-x64.zip")
    with open(llama, "r+b") as f:
        f.seek(len(LLAMA) - 1)
        f.write(b"\x00" if LLAMA[-1:] != b"\x00" else b"\x01")
    cuda = sc.path("downloads", "runtime", "cudart-llama-bin-win-cuda-12.4-x64.zip")
    with open(cuda, "ab") as f:
        f.write(b"x")
    before = len(server.requests())
    status = sc.run()
    check("damaged ready", status["stage"] == "ready" and status["message"] == READY, status)
    check("damaged all fetched again", sorted(r["path"] for r in server.requests()[before:]) ==
          ["/cudart.zip", "/llama.zip", "/model.gguf"], server.requests()[before:])
    names = os.listdir(sc.path("models", "tolmak3.8-27b"))
    check("damaged model quarantined", any(n.startswith("Tolmak3.8-27B-UD-Q4_K_XL.gguf.invalid-") and
                                           n.rsplit("-", 1)[1].isdigit() for n in names), names)
    archives = os.listdir(sc.path("downloads", "runtime"))
    check("damaged archives quarantined", len([n for n in archives if ".zip.invalid-" in n]) == 2, archives)
    check("damaged model fresh", file_sha(model) == sha(MODEL))
    sc.stop()
    server.stop()


def free_space():
    runtime_need = 2 * (len(LLAMA) + len(CUDA)) + GIB2
    model_need = 2 * len(MODEL) + GIB2
    server = Server("space")
    sc = Scenario("space", server, freeSpaceBytes=runtime_need - 1)
    status = sc.run()
    check("runtime short of space", status["errorCode"] == "insufficientDisk" and
          status["message"] == "可用磁盘空间不足，无法安全下载和校验模型。", status)
    check("runtime short asks nothing", server.requests() == [])
    sc.stop()
    sc.write_seam(dict(sc.values, freeSpaceBytes=model_need - 1))
    status = sc.run()
    check("model short of space", status["errorCode"] == "insufficientDisk", status)
    check("model short after the runtime", [r["path"] for r in server.requests()] == ["/llama.zip", "/cudart.zip"],
          server.requests())
    sc.stop()
    sc.write_seam(dict(sc.values, freeSpaceBytes=model_need))
    check("exactly enough space", sc.run()["stage"] == "ready")
    sc.stop()
    server.stop()


def foreign_task_record():
    for tag, content in (("corrupt", b"{"), ("not-utf8", b"\xff\xfe not UTF-8"),
                         ("foreign", json.dumps({"schemaVersion": 1, "artifactId": "other"}).encode())):
        server = Server("record-" + tag, {"/model.gguf": [{"kind": "cutAfter", "bytes": 4096}] * 3})
        sc = Scenario("record-" + tag, server)
        status = sc.run()
        check(tag + " record: first run cut", status["errorCode"] == "downloadIo", status)
        sc.stop()
        records = sc.path("downloads", "models", ".tolmak-local-gateway-download-tasks")
        for name in os.listdir(records):
            if name.endswith(".json") and name.startswith("task-"):
                with open(os.path.join(records, name), "wb") as f:
                    f.write(content)
        status = sc.run()
        check(tag + " record set aside, ready", status["stage"] == "ready", status)
        check(tag + " record: download from 0", server.requests()[-1]["range"] is None, server.requests()[-1])
        sc.stop()
        server.stop()

def range_answers():
    cut = {"kind": "cutAfter", "bytes": 4096}
    cases = [
        ("416", [cut, {"kind": "status", "status": 416}, {"kind": "status", "status": 416}], "downloadNetwork"),
        ("bad-content-range", [cut] + [{"kind": "contentRange", "header": "bytes 0-9/20"}] * 2, "downloadRange"),
        ("whole-file-to-a-range", [cut, {"kind": "ignoreRange"}], "ready"),
        ("redirect-with-content-range", [{"kind": "redirect", "location": "/model-copy.gguf",
                                          "header": "bytes 5-9/10"}], "ready"),
    ]
    for tag, faults, expected in cases:
        files = {p: d for p, d in FILES.values()}
        files["/model-copy.gguf"] = MODEL
        server = Server("range-" + tag, {"/model.gguf": faults}, files=files)
        sc = Scenario("range-" + tag, server)
        status = sc.run()
        if expected == "ready":
            check(tag, status["stage"] == "ready", status)
            check(tag + " digest", file_sha(sc.path("models", "tolmak3.8-27b", "Tolmak3.8-27B-UD-Q4_K_XL.gguf")) ==
                  sha(MODEL))
        else:
            check(tag, status["stage"] == "failed" and status["errorCode"] == expected, status)
            partial = model_partial(sc)
            check(tag + " partial kept", partial is not None and os.path.getsize(partial) == 4096)
        sc.stop()
        server.stop()


def stalled_body():
    server = Server("stall", {"/model.gguf": [{"kind": "stall", "bytes": 4096, "pauseMs": 5000}]})
    sc = Scenario("stall", server, stallTimeoutMs=500)
    status = sc.run()
    check("stall then ready", status["stage"] == "ready", status)
    ranges = [r["range"] for r in server.requests() if r["path"] == "/model.gguf"]
    check("stall resumed", ranges == [None, "bytes=4096-"], ranges)
    sc.stop()
    server.stop()


def broken_mid_download():
    """Not a check of the product: breaks while a download runs, so that the
    driver's own clean-up can be checked (SETUP_E2E_ONLY=broken_mid_download)."""
    server = Server("broken", {"/model.gguf": [{"kind": "trickle", "bytes": 4096, "pauseMs": 50}]})
    sc = Scenario("broken", server)
    sc.start()
    sc.ask("setup_start")
    sc.wait(until=("downloadingModel",))
    print("started pids:", " ".join(str(p.pid) for p in STARTED), flush=True)
    raise RuntimeError("broken on purpose")


def main():
    scenarios = [fresh_then_second_run, pause_and_resume, kill_and_restart, killed_while_installing, hostile_archive,
                 invalid_manifest, retries, legacy_model, body_faults, damaged_files, free_space, foreign_task_record,
                 range_answers, stalled_body]
    only = os.environ.get("SETUP_E2E_ONLY")
    if only == broken_mid_download.__name__:
        scenarios = [broken_mid_download]
    try:
        for scenario in scenarios:
            if only and scenario.__name__ != only:
                continue
            started = time.time()
            try:
                scenario()
            except Exception as e:  # a scenario that breaks is a failure, the others still run
                check(scenario.__name__, False, repr(e))
            finally:
                stop_started()
            print(f"{scenario.__name__}: {time.time() - started:.1f} s", flush=True)
    finally:
        stop_started()
        shutil.rmtree(WORK, ignore_errors=True)
    if FAILS:
        print(f"{len(FAILS)} failed", flush=True)
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
