"""End-to-end harness: the real program under Xvfb, driven through WebKitWebDriver.

Standard library only (urllib for the WebDriver protocol). Typical use:

    from morla_e2e import App

    with App(binary) as app:
        app.wait_for("document.readyState === 'complete'")
        models = app.invoke("get_models", {})
        app.screenshot("/tmp/window.png")
        status = app.close()          # exit status of the program

Everything the harness starts (Xvfb, the driver, the program) gets its own time-outs and is
stopped when the `with` block ends. The program must be a test build (automation support).

Environment for the program: pass `env={...}`; `dialog_answers=[...]` writes the answers that
the test build's native dialogs give, in order ("<cancel>" cancels one), see `App.answer_dialogs`.

Real input: `press_keys` types through the X server (XTEST), as a user's keyboard would, where
WebDriver's key actions reach only the web view; `set_clipboard` makes the clipboard of the
program's display offer some data (xclip).
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
XVFB = shutil.which("Xvfb") or "/usr/bin/Xvfb"
XCLIP = shutil.which("xclip") or "/usr/bin/xclip"
UBSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")


class HarnessError(RuntimeError):
    pass


def png_file(width, height, pixel):
    """An unfiltered 8-bit PNG for test input: pixel(x, y) gives (r, g, b) for an RGB image or
    (r, g, b, a) for an RGBA one, the same length for every pixel."""
    channels = len(pixel(0, 0))
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    colour_type = {3: 2, 4: 6}[channels]
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_xvfb(size, timeout):
    """Starts Xvfb on a free display number and returns (process, display)."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        [XVFB, "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    deadline = time.monotonic() + timeout
    data = b""
    try:
        os.set_blocking(read_fd, False)
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline or proc.poll() is not None:
                proc.kill()
                raise HarnessError("Xvfb did not start")
            try:
                chunk = os.read(read_fd, 64)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                time.sleep(0.02)
            data += chunk
    finally:
        os.close(read_fd)
    return proc, ":" + data.decode().strip()


def _stop(proc, grace=3.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(grace)


class App:
    """The program in a fresh Xvfb display, with a WebDriver session on its one window."""

    def __init__(self, binary, env=None, dialog_answers=None, session_timeout=120.0,
                 screen="1400x1000x24"):
        self.binary = os.path.abspath(binary)
        self.extra_env = dict(env or {})
        self.session_timeout = session_timeout
        self.screen = screen
        self.tmp = tempfile.mkdtemp(prefix="morla-e2e-")
        self.status_file = os.path.join(self.tmp, "exit-status")
        self.stderr_file = os.path.join(self.tmp, "stderr")
        self.answers_file = os.path.join(self.tmp, "dialog-answers")
        self.answer_dialogs(dialog_answers or [])
        self.xvfb = self.driver = None
        self.display = None
        self.clipboard_owner = None
        self.session = None
        self.url = None

    # ---- lifetime -------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.xvfb, display = _start_xvfb(self.screen, 60)
        self.display = display
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "MORLA_TEST_DIALOG_ANSWERS": self.answers_file,
            # The program ends by _exit, so a leak report could only be noise from the toolkit.
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])),
            "UBSAN_OPTIONS": ":".join(filter(None, [os.environ.get("UBSAN_OPTIONS"),
                                                    "suppressions=" + UBSAN_SUPPRESSIONS])),
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.extra_env)
        # A wrapper records the program's exit status and standard error for the test.
        wrapper = os.path.join(self.tmp, "run-app")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n\"%s\" \"$@\" 2>>\"%s\"\necho $? > \"%s\"\n"
                    % (self.binary, self.stderr_file, self.status_file))
        os.chmod(wrapper, 0o755)
        # A driver that ends at once lost its port to another program between the choice of the
        # port and its start (tests run side by side): it is started again on another one.
        deadline = time.monotonic() + 60
        for _ in range(5):
            port = _free_port()
            self.driver = subprocess.Popen([DRIVER, "--port=%d" % port, "--host=127.0.0.1"], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.url = "http://127.0.0.1:%d" % port
            while self.driver.poll() is None:
                try:
                    self._request("GET", "/status", timeout=5)
                    break
                except Exception:
                    if time.monotonic() > deadline:
                        raise HarnessError("WebKitWebDriver did not answer within 60 seconds")
                    time.sleep(0.1)
            if self.driver.poll() is None:
                break
        else:
            raise HarnessError("WebKitWebDriver did not start: it ended at once five times")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation"]}}}}
        reply = self._request("POST", "/session", caps, timeout=self.session_timeout)
        self.session = reply["sessionId"]

    def stop(self):
        if self.session is not None and self.driver is not None and self.driver.poll() is None:
            try:
                self._request("DELETE", "/session/" + self.session, timeout=10)
            except Exception:
                pass
        self.session = None
        _stop(self.clipboard_owner)
        _stop(self.driver)
        _stop(self.xvfb)
        self.driver = self.xvfb = self.clipboard_owner = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- protocol -------------------------------------------------------------------------
    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = resp.read()
        except urllib.error.HTTPError as err:
            payload = err.read()
            try:
                value = json.loads(payload).get("value", {})
            except ValueError:
                value = {"message": payload.decode(errors="replace")}
            raise HarnessError("%s %s: %s" % (method, path, value.get("message", value)))
        return json.loads(payload).get("value") if payload else None

    def command(self, method, path, body=None, timeout=60):
        """One WebDriver command of this session, e.g. command("GET", "/title")."""
        return self._request(method, "/session/%s%s" % (self.session, path), body, timeout)

    # ---- conveniences ---------------------------------------------------------------------
    def execute(self, script, *args, timeout=60):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=60):
        """Runs `script`; its last argument is the callback that ends it."""
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def invoke(self, name, args=None, timeout=60):
        """Calls a command through the page's bridge. Returns {"ok": value} or {"error": text}."""
        script = ("var done = arguments[arguments.length - 1];"
                  "window.__MORLA__.invoke(arguments[0], arguments[1]).then("
                  "function (v) { done({ok: v}); }, function (e) { done({error: String(e)}); });")
        self.command("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.execute_async(script, name, args if args is not None else {}, timeout=timeout + 5)

    def wait_for(self, expression, timeout=60):
        """Waits until the JavaScript `expression` is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute("return (%s);" % expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise HarnessError("timed out waiting for " + expression)
            time.sleep(0.1)

    def find(self, css):
        reply = self.command("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(reply.values()))

    def click(self, css):
        self.command("POST", "/element/%s/click" % self.find(css), {})

    def title(self):
        return self.command("GET", "/title")

    def window_rect(self):
        return self.command("GET", "/window/rect")

    def screenshot(self, path):
        """Saves a PNG of the page, after two animation frames (earlier ones may be stale)."""
        # The window's first frame, composited in software under Xvfb, can take half a minute
        # on a busy machine: longer than the driver's default wait for a script.
        self.command("POST", "/timeouts", {"script": 120000})
        self.execute_async("var done = arguments[0];"
                           "requestAnimationFrame(function () { requestAnimationFrame(function () { done(true); }); });",
                           timeout=130)
        data = base64.b64decode(self.command("GET", "/screenshot"))
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return data

    def answer_dialogs(self, answers):
        """The next native dialogs answer with these paths, in order ("<cancel>" cancels)."""
        with open(self.answers_file, "w") as f:
            f.write("".join(a + "\n" for a in answers))

    def set_clipboard(self, target, data):
        """The display's clipboard offers `data` (bytes) as `target`, e.g. "image/png" or
        "text/uri-list", until the next call or the end of the test."""
        _stop(self.clipboard_owner)
        env = dict(os.environ, DISPLAY=self.display)
        # -quiet keeps xclip in the foreground, serving the clipboard, so that it can be stopped.
        self.clipboard_owner = subprocess.Popen(
            [XCLIP, "-quiet", "-selection", "clipboard", "-t", target, "-i"], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.clipboard_owner.stdin.write(data)
        self.clipboard_owner.stdin.close()
        deadline = time.monotonic() + 10
        # Owned once xclip answers a request for it.
        while subprocess.run([XCLIP, "-selection", "clipboard", "-t", "TARGETS", "-o"], env=env,
                             capture_output=True).stdout.split().count(target.encode()) == 0:
            if time.monotonic() > deadline or self.clipboard_owner.poll() is not None:
                raise HarnessError("xclip did not take the clipboard")
            time.sleep(0.05)

    def press_keys(self, *keysyms):
        """Presses the keys (X keysym names, e.g. "Control_L", "v") in order and releases them in
        reverse order, through the X server with the pointer over the window, which has the focus."""
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
        rect = self.window_rect()
        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            raise HarnessError("cannot open display " + self.display)
        try:
            codes = [x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(k.encode())) for k in keysyms]
            if 0 in codes:
                raise HarnessError("no key for one of %r" % (keysyms,))
            xtst.XTestFakeMotionEvent(dpy, -1, int(rect["x"] + rect["width"] // 2),
                                      int(rect["y"] + rect["height"] // 2), 0)
            for code in codes:
                xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
            for code in reversed(codes):
                xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
            x11.XSync(dpy, 0)
        finally:
            x11.XCloseDisplay(dpy)

    def close(self, timeout=60):
        """Closes the window and returns the program's exit status."""
        try:
            self.command("DELETE", "/window", timeout=10)
        except (HarnessError, OSError):
            pass  # the session may end with the program, or answer only after it has
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.status_file) or os.path.getsize(self.status_file) == 0:
            if time.monotonic() > deadline:
                raise HarnessError("the program did not exit after its window was closed")
            time.sleep(0.05)
        self.session = None
        with open(self.status_file) as f:
            return int(f.read().strip())

    def program_pid(self, timeout=30):
        """The process id of this App's program (found by the dialog-answers file in its
        environment, which no other program has)."""
        marker = ("MORLA_TEST_DIALOG_ANSWERS=" + self.answers_file).encode()
        deadline = time.monotonic() + timeout
        while True:
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    if os.path.realpath("/proc/%s/exe" % entry) != os.path.realpath(self.binary):
                        continue
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if marker in f.read().split(b"\0"):
                            return int(entry)
                except OSError:
                    continue
            if time.monotonic() > deadline:
                raise HarnessError("the program's process was not found")
            time.sleep(0.1)

    def stderr(self):
        try:
            with open(self.stderr_file) as f:
                return f.read()
        except OSError:
            return ""
