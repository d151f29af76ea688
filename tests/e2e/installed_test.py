"""The installed application end to end: this build tree installed with `cmake --install` into a
staging folder (DESTDIR), and that installed program, not the build tree's, started under Xvfb.
It finds the included models in its installed layout and removes a background through its
window; the other included model works through the command bridge. A "resources/models"
planted in the installed program's folder and in every folder above it is never opened, and
once the installed models are gone the program says where it looked instead of using a planted
folder.

Usage: installed_test.py <program> <artifact folder>; the environment names the build tree
(MORLA_E2E_BUILD_DIR) and cmake (MORLA_E2E_CMAKE).
"""
import base64
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morla_e2e import App, png_file  # noqa: E402

from ui_workspace_test import CLICK_BUTTON, LOAD_FILE, subject  # noqa: E402

ARTIFACTS = None
NAME = "morla-background-removal"
MODELS = ("u2netp.onnx", "logo.onnx")


class Opens:
    """Every open of a watched file, or of a file in a watched folder (inotify)."""
    IN_ACCESS, IN_OPEN = 0x1, 0x20

    def __init__(self, paths):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.watched = {}
        for path in paths:
            wd = self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN | self.IN_ACCESS)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
            self.watched[wd] = path

    def seen(self):
        """The paths opened or read since the last call."""
        paths = set()
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return paths
            at = 0
            while at < len(data):
                wd, _mask, _cookie, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                paths.add(os.path.join(self.watched[wd], name) if name else self.watched[wd])
                at += 16 + length

    def close(self):
        os.close(self.fd)


class InstalledProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="morla-installed-")
        cls.stage = os.path.join(cls.root, "stage")
        prefix = os.path.join(cls.stage, "usr")
        cls.program = os.path.join(prefix, "bin", NAME)
        cls.models = os.path.join(prefix, "share", NAME, "resources", "models")
        # Planted next to the program and in every folder above it, up to the temporary root.
        cls.planted = [os.path.join(folder, "resources", "models")
                       for folder in (os.path.dirname(cls.program), prefix, cls.stage, cls.root)]
        for folder in cls.planted:
            os.makedirs(folder)
            for name in MODELS:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(b"planted: not a model")
        env = dict(os.environ, DESTDIR=cls.stage)
        subprocess.run([os.environ["MORLA_E2E_CMAKE"], "--install", os.environ["MORLA_E2E_BUILD_DIR"],
                        "--prefix", "/usr"], env=env, check=True, stdout=subprocess.DEVNULL)
        cls.watch = Opens(cls.planted + [os.path.dirname(p) for p in cls.planted] + [cls.models])

    @classmethod
    def tearDownClass(cls):
        cls.watch.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def assert_planted_never_opened(self, opened):
        planted = sorted(p for p in opened if not p.startswith(self.models))
        self.assertEqual(planted, [])

    def test_1_installed_models_work_through_the_window(self):
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.program), "morla-build-resources")))
        self.watch.seen()
        with App(self.program) as app:
            app.wait_for("!!document.querySelector('.app-shell')")
            models = app.invoke("get_models")["ok"]
            self.assertEqual({m["id"]: m["installed"] for m in models},
                             {"fast": True, "balanced": False, "max": False, "portrait": False, "logo": True})

            app.execute(LOAD_FILE, base64.b64encode(png_file(96, 72, subject)).decode(), "disc.png")
            app.wait_for("document.querySelector('.editor h2') && document.querySelector('.editor h2').textContent === 'disc.png'")
            self.assertEqual(app.execute(CLICK_BUTTON, "Remove background", ".action-bar"), "clicked")
            app.wait_for("document.querySelector('img[alt=\"Background removed\"]') || document.querySelector('.error-box')",
                         timeout=180)
            self.assertIsNone(app.execute("var e = document.querySelector('.error-box'); return e && e.textContent;"))
            app.screenshot(os.path.join(ARTIFACTS, "installed-result.png"))

            logo = app.invoke("process_image", {"bytes": list(png_file(40, 30, subject)), "quality": "logo",
                                                "removalMode": "logo", "refineEdges": False}, timeout=180)
            self.assertIn("ok", logo, logo)
            self.assertEqual(bytes(logo["ok"][:8]), b"\x89PNG\r\n\x1a\n")
            self.assertEqual(app.close(), 0)
        opened = self.watch.seen()
        self.assertEqual({p for p in opened if p.startswith(self.models + "/")},
                         {os.path.join(self.models, name) for name in MODELS})
        self.assert_planted_never_opened(opened)

    def test_2_without_the_installed_models_it_says_where_it_looked(self):
        shutil.move(self.models, self.models + ".away")
        try:
            with App(self.program) as app:
                app.wait_for("!!document.querySelector('.app-shell')")
                error = app.invoke("get_models").get("error", "")
                self.assertTrue(error.startswith("Could not find the application's resources: "), error)
                self.assertIn(self.models + " does not exist", error)
                self.assertIn(os.path.join(os.path.dirname(self.program), "morla-build-resources"), error)
                failed = app.invoke("process_image", {"bytes": list(png_file(8, 8, subject)), "quality": "fast",
                                                      "removalMode": "general", "refineEdges": True})
                self.assertEqual(failed.get("error"), error)
        finally:
            shutil.move(self.models + ".away", self.models)
        self.assert_planted_never_opened(self.watch.seen())


if __name__ == "__main__":
    ARTIFACTS = os.path.abspath(sys.argv[2])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
