"""The shell end to end: window, embedded page under its content policy, command bridge,
access policy, dialogs and exit statuses, on the real program under Xvfb.

Usage: shell_test.py <program> <artifact folder>; the window's screenshot is kept there as
main-window.png.
"""
import ctypes
import os
import platform
import random
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morla_e2e import App, png_file  # noqa: E402

PROGRAM = None
SCREENSHOT = None


def noise_png(width, height):
    """An RGB PNG of random pixels."""
    rnd = random.Random(7)
    noise = [tuple(rnd.getrandbits(8) for _ in range(3)) for _ in range(width * height)]
    return png_file(width, height, lambda x, y: noise[y * width + x])


class RunningWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(PROGRAM).__enter__()
        cls.app.wait_for("document.readyState === 'complete' && !!window.__MORLA__")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_window_matches_the_configuration(self):
        self.assertEqual(self.app.title(), "Morla Background Removal")
        rect = self.app.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1100, 760))
        # Centred on the 1400 x 1000 screen.
        self.assertLessEqual(abs(rect["x"] - (1400 - 1100) // 2), 2)
        self.assertLessEqual(abs(rect["y"] - (1000 - 760) // 2), 2)
        self.assertTrue(self.app.execute("return location.href;").startswith("app://localhost/"))

    def test_window_cannot_shrink_below_its_minimum(self):
        try:
            rect = self.app.command("POST", "/window/rect", {"width": 500, "height": 400})
            self.assertGreaterEqual(rect["width"], 760)
            self.assertGreaterEqual(rect["height"], 600)
        finally:
            self.app.command("POST", "/window/rect", {"width": 1100, "height": 760})

    def test_content_policy_blocks_inline_script_and_eval(self):
        result = self.app.execute_async("""
            var done = arguments[0];
            var violations = [];
            document.addEventListener('securitypolicyviolation', function (e) {
              violations.push(e.violatedDirective);
            });
            var s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(s);
            var evalRan = false;
            try { evalRan = window.eval('true'); } catch (e) { evalRan = false; }
            setTimeout(function () {
              done({inline: window.__inlineRan === true, evalRan: evalRan, violations: violations});
            }, 200);
        """)
        self.assertFalse(result["inline"])
        self.assertFalse(result["evalRan"])
        self.assertTrue(any(v.startswith("script-src") for v in result["violations"]), result)

    def test_served_policy_names_the_script_hash(self):
        policy = self.app.execute_async("""
            var done = arguments[0];
            fetch('/index.html').then(function (r) { done(r.headers.get('Content-Security-Policy')); });
        """)
        script_src = [d for d in policy.split("; ") if d.startswith("script-src ")][0].split()
        self.assertEqual(script_src[1], "'self'")
        self.assertEqual(len(script_src), 3)
        self.assertTrue(script_src[2].startswith("'sha256-"))
        self.assertIn("connect-src 'self' ipc: http://ipc.localhost", policy)

    def test_page_has_plain_prototypes_no_local_file_addresses_and_only_the_bridge(self):
        # The shell freezes no prototype, serves no local files by address (the policy allows
        # "asset:" images, but no such scheme is answered), and gives the page no script object
        # for its services: the command bridge offers its one function.
        with tempfile.TemporaryDirectory() as folder:
            picture = os.path.join(folder, "local.png")
            with open(picture, "wb") as f:
                f.write(png_file(4, 4, lambda x, y: (200, 30, 30)))
            result = self.app.execute_async("""
                var done = arguments[1], path = arguments[0];
                var found = {
                  frozen: [Object, Array, Function, Promise].filter(function (k) {
                    return Object.isFrozen(k.prototype);
                  }).map(function (k) { return k.name; }),
                  bridge: Object.getOwnPropertyNames(window.__MORLA__),
                  images: {}
                };
                // The page's own icon loads the same way, so a refusal is the scheme's doing.
                var addresses = {
                  own: '/morla-icon.png',
                  encoded: 'asset://localhost/' + encodeURIComponent(path),
                  plain: 'asset://localhost' + path
                };
                var left = Object.keys(addresses).length;
                Object.keys(addresses).forEach(function (key) {
                  var img = new Image();
                  var note = function (what) { found.images[key] = what; if (--left === 0) done(found); };
                  img.onload = function () { note('loaded'); };
                  img.onerror = function () { note('refused'); };
                  img.src = addresses[key];
                });
            """, picture)
        self.assertEqual(result["frozen"], [])
        self.assertEqual(result["bridge"], ["invoke"])
        self.assertEqual(result["images"], {"own": "loaded", "encoded": "refused", "plain": "refused"})

    def test_commands_through_the_bridge(self):
        models = self.app.invoke("get_models", {})
        self.assertIn("ok", models, models)
        self.assertEqual([m["id"] for m in models["ok"]], ["fast", "balanced", "max", "portrait", "logo"])

        cases = [
            ("get_Models", {}, "Command get_Models not found"),
            ("plugin:window|start_dragging", {}, "Command plugin:window|start_dragging not allowed by ACL"),
            ("plugin:window|set_title", {"value": "x"}, "Command plugin:window|set_title not allowed by ACL"),
            ("plugin:fs|read_text_file", {"path": "/etc/hostname"}, "forbidden path: /etc/hostname"),
            ("plugin:opener|open_url", {"url": "file:///etc/hostname"}, "Not allowed to open url file:///etc/hostname"),
        ]
        for name, args, error in cases:
            with self.subTest(name=name):
                self.assertEqual(self.app.invoke(name, args), {"error": error})

        self.assertEqual(self.app.invoke("plugin:app|version"), {"ok": "0.1.0"})

    def test_large_arguments_cross_the_bridge_intact(self):
        # Five million numbers, as an image's bytes travel, reach the dispatcher.
        result = self.app.execute_async("""
            var done = arguments[0];
            var bytes = new Array(5000000);
            for (var i = 0; i < bytes.length; i++) bytes[i] = i & 255;
            window.__MORLA__.invoke('no_such_command', {bytes: bytes}).then(
              function () { done('resolved'); }, function (e) { done(String(e)); });
        """)
        self.assertEqual(result, "Command no_such_command not found")
        # A long text with characters of one to four UTF-8 bytes comes back unchanged in the
        # file-system scope's refusal, whatever pieces it travelled in.
        result = self.app.execute_async("""
            var done = arguments[0];
            // Seven UTF-16 units: piece boundaries drift through the unit, and one of them
            // falls inside the surrogate pair.
            var unit = 'a\\u00e9\\u20ac\\ud83d\\ude00"\\\\';
            var path = '/' + unit.repeat(1300000) + 'END';
            window.__MORLA__.invoke('plugin:fs|exists', {path: path}).then(
              function () { done('resolved'); },
              function (e) { done({same: e === 'forbidden path: ' + path, length: e.length}); });
        """)
        self.assertEqual(result.get("same"), True, result)

    def test_dialogs_answer_with_a_path_or_null(self):
        self.app.answer_dialogs(["/tmp/in-folder", "<cancel>", "/tmp/out/photo-no-background.png"])
        open_options = {"options": {"directory": True, "multiple": False}}
        save_options = {"options": {"defaultPath": "photo-no-background.png",
                                    "filters": [{"name": "PNG image", "extensions": ["png"]}]}}
        self.assertEqual(self.app.invoke("plugin:dialog|open", open_options), {"ok": "/tmp/in-folder"})
        self.assertEqual(self.app.invoke("plugin:dialog|open", open_options), {"ok": None})
        self.assertEqual(self.app.invoke("plugin:dialog|save", save_options),
                         {"ok": "/tmp/out/photo-no-background.png"})

    def test_large_reply_crosses_the_bridge_intact(self):
        # A reply of megabytes goes to the page in pieces; quotes, backslashes, line separators
        # and characters of every UTF-8 length must survive the cuts and the escaping.
        long_path = "/" + "a\u00e9\u20ac\U0001F600\"\\\u2028\u2029" * 200000 + "END"
        self.app.answer_dialogs([long_path])
        answer = self.app.invoke("plugin:dialog|open", {"options": {"directory": True}})
        self.assertIn("ok", answer, str(answer)[:200])
        self.assertEqual(len(answer["ok"]), len(long_path))
        self.assertTrue(answer["ok"] == long_path)

    def test_links_for_a_new_window_stay_out_of_the_page(self):
        href_before = self.app.execute("return location.href;")
        self.app.execute("""
            var a = document.createElement('a');
            a.id = 'outside-link';
            a.href = 'https://example.invalid/';
            a.target = '_blank';
            a.textContent = 'outside';
            a.style = 'position:fixed;left:10px;top:10px;z-index:99';
            document.body.appendChild(a);
            window.__linkClick = null;
            window.addEventListener('click', function (e) {
              window.__linkClick = {prevented: e.defaultPrevented};
            }, {once: true});
        """)
        self.app.click("#outside-link")
        # The shell's listener took the click before it could open anything.
        self.assertEqual(self.app.wait_for("window.__linkClick"), {"prevented": True})
        self.assertEqual(self.app.execute("return location.href;"), href_before)
        handles = self.app.command("GET", "/window/handles")
        self.assertEqual(len(handles), 1)
        # Nor does anything else replace the page: a file address (as a stray drop would
        # open) or an outside site.
        for address in ("file:///etc/hostname", "https://example.invalid/"):
            self.app.execute("location.href = arguments[0];", address)
            self.app.execute_async("setTimeout(arguments[0], 300);")
            self.assertEqual(self.app.execute("return location.href;"), href_before, address)
            self.assertTrue(self.app.execute("return !!window.__MORLA__;"))
        self.app.execute("document.getElementById('outside-link').remove();")

    def test_zz_screenshot_then_close_ends_with_status_zero(self):
        data = self.app.screenshot(SCREENSHOT)
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        # Work still running when the window closes is abandoned, not waited for: a folder run of
        # many images is started, the window is closed once its first result is written, and the
        # program is gone before the run could have written them all.
        with tempfile.TemporaryDirectory() as folder:
            source, target = os.path.join(folder, "in"), os.path.join(folder, "out")
            os.makedirs(source)
            os.makedirs(target)
            with open(os.path.join(source, "image0.png"), "wb") as f:
                f.write(noise_png(96, 72))
            images = 400
            for i in range(1, images):
                os.link(os.path.join(source, "image0.png"), os.path.join(source, "image%d.png" % i))
            self.app.execute("window.__batchEnd = null; window.__MORLA__.invoke('batch_process', arguments[0])"
                             ".then(function (r) { window.__batchEnd = r; }, function (e) { window.__batchEnd = e; });",
                             {"inputDirectory": source, "outputDirectory": target, "quality": "fast",
                              "removalMode": "general", "refineEdges": True})
            deadline = time.monotonic() + 120
            while not os.listdir(target):
                self.assertLess(time.monotonic(), deadline, "the folder run wrote no result: %r"
                                % self.app.execute("return window.__batchEnd;"))
                time.sleep(0.05)
            self.assertEqual(self.app.close(), 0)
            self.assertLess(len(os.listdir(target)), images, "the program waited for the folder run")
        for report in ("error while running", "Failed to setup app", "AddressSanitizer", "runtime error"):
            self.assertNotIn(report, self.app.stderr())


class WebStorage(unittest.TestCase):
    def test_settings_survive_a_restart(self):
        with tempfile.TemporaryDirectory() as data:
            env = {"XDG_DATA_HOME": data}
            with App(PROGRAM, env=env) as app:
                app.wait_for("document.readyState === 'complete'")
                app.execute("localStorage.setItem('morla.test', 'kept');")
                self.assertEqual(app.close(), 0)
            with App(PROGRAM, env=env) as app:
                app.wait_for("document.readyState === 'complete'")
                self.assertEqual(app.execute("return localStorage.getItem('morla.test');"), "kept")
                app.close()
            # Kept in the per-user data folder of the application.
            self.assertTrue(os.path.isdir(os.path.join(data, "app.morla.backgroundremoval")))


class FailingHandler(unittest.TestCase):
    def test_an_exception_in_the_handler_answers_the_call_and_the_program_goes_on(self):
        # The test build's handler fails for this one command as refused memory would; the call
        # is answered with the error, whether its arguments came whole or in pieces.
        with App(PROGRAM, env={"MORLA_TEST_FAILING_COMMAND": "engine_status"}) as app:
            app.wait_for("document.readyState === 'complete' && !!window.__MORLA__")
            failure = "Command engine_status failed with an internal error: out of memory"
            for pieced in (False, True):
                with self.subTest(pieced=pieced):
                    answer = app.execute_async("""
                        var done = arguments[1];
                        var args = arguments[0] ? {bytes: new Array(3000000).fill(255)} : {};
                        window.__MORLA__.invoke('engine_status', args).then(
                          function (v) { done({ok: v}); }, function (e) { done({error: String(e)}); });
                    """, pieced)
                    self.assertEqual(answer, {"error": failure})
            models = app.invoke("get_models", {})
            self.assertIn("ok", models, models)
            self.assertEqual(app.close(), 0)
            report = app.stderr()
        self.assertIn("morla: the command delivery failed with an internal error: out of memory", report)
        for crash in ("terminate called", "AddressSanitizer", "runtime error"):
            self.assertNotIn(crash, report)


# Architecture: (seccomp audit value, clone, clone3).
THREAD_SYSCALLS = {"x86_64": (0xC000003E, 56, 435), "aarch64": (0xC00000B7, 220, 435)}


def refuse_new_threads():
    """Runs in the child before exec: from then on the system refuses to start a thread
    (clone with CLONE_THREAD fails with EAGAIN; clone3 is reported missing so that the C
    library falls back to clone). Processes and everything else work as before."""
    arch, clone, clone3 = THREAD_SYSCALLS[platform.machine()]

    def op(code, jt, jf, k):
        return struct.pack("HBBI", code, jt, jf, k)

    load, jeq, jset, ret = 0x20, 0x15, 0x45, 0x06
    program = b"".join([
        op(load, 0, 0, 4), op(jeq, 0, 5, arch),                            # seccomp_data.arch
        op(load, 0, 0, 0), op(jeq, 5, 0, clone3), op(jeq, 0, 2, clone),  # .nr
        op(load, 0, 0, 16), op(jset, 1, 0, 0x10000),                     # .args[0] & CLONE_THREAD
        op(ret, 0, 0, 0x7FFF0000),                                       # allow
        op(ret, 0, 0, 0x00050000 | 11),                                  # EAGAIN
        op(ret, 0, 0, 0x00050000 | 38),                                  # ENOSYS
    ])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
    filters = ctypes.create_string_buffer(program)
    fprog = ctypes.create_string_buffer(struct.pack("HxxxxxxQ", len(program) // 8,
                                                    ctypes.addressof(filters)))
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "no_new_privs refused")
    if libc.prctl(22, 2, ctypes.addressof(fprog), 0, 0) != 0:  # PR_SET_SECCOMP, filter mode
        raise OSError(ctypes.get_errno(), "seccomp filter refused")


class StartupFailure(unittest.TestCase):
    def environment(self, home):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent", "NO_AT_BRIDGE": "1",
                    "ASAN_OPTIONS": "detect_leaks=0", "XDG_DATA_HOME": home})
        return env

    def test_no_display_ends_with_status_101_and_the_report(self):
        with tempfile.TemporaryDirectory() as home:
            done = subprocess.run([PROGRAM], env=self.environment(home), capture_output=True,
                                  text=True, timeout=60)
        self.assertEqual(done.returncode, 101)
        self.assertIn("error while running Morla Background Removal: ", done.stderr)

    def test_refused_context_thread_ends_with_status_101_and_only_its_report(self):
        if platform.machine() not in THREAD_SYSCALLS:
            self.skipTest("no thread refusal for " + platform.machine())
        with tempfile.TemporaryDirectory() as home:
            try:
                done = subprocess.run([PROGRAM], env=self.environment(home), capture_output=True,
                                      text=True, timeout=60, preexec_fn=refuse_new_threads)
            except subprocess.SubprocessError as error:
                self.skipTest("threads cannot be refused here: " + str(error))
        self.assertEqual(done.returncode, 101, done.stderr)
        lines = done.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("unable to create thread with 8MiB stack: "), done.stderr)
        self.assertIn("(os error 11)", lines[0])
        # No context was being built, and the start-up never got as far as the window.
        self.assertNotIn("failed during its creation", done.stderr)
        self.assertNotIn("error while running", done.stderr)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    SCREENSHOT = os.path.join(os.path.abspath(sys.argv[2]), "main-window.png")
    unittest.main(argv=[sys.argv[0], "-v"])
