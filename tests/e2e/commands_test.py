"""The six commands end to end: each is called through the page's bridge in the real program
under Xvfb, with real files in a temporary folder.

Usage: commands_test.py <program> <artifact folder>.
"""
import json
import os
import random
import resource
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morla_e2e import App, png_file  # noqa: E402

PROGRAM = None
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The program finds its included models in the source tree it was built from.
FAST_MODEL = os.path.join(SOURCE_DIR, "resources", "models", "u2netp.onnx")
PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10]


def subject(x, y):
    return (220, 40, 30, 255) if 8 <= x < 24 and 6 <= y < 18 else (30, 90, 210, 255)


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(PROGRAM).__enter__()
        cls.app.wait_for("document.readyState === 'complete' && !!window.__MORLA__")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="morla-commands-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def invoke_raw(self, name, args):
        """The reply as the page receives it, re-serialised by the page (keeps key order)."""
        script = ("var done = arguments[arguments.length - 1];"
                  "window.__MORLA__.invoke(arguments[0], arguments[1]).then("
                  "function (v) { done({ok: JSON.stringify(v)}); }, function (e) { done({error: String(e)}); });")
        self.app.command("POST", "/timeouts", {"script": 120000})
        return self.app.execute_async(script, name, args, timeout=125)

    def test_engine_status(self):
        self.assertEqual(self.invoke_raw("engine_status", {"ignored": 1}),
                         {"ok": '{"architecture":"x86_64","backend":"CPU","platform":"linux","ready":true}'})

    def test_get_models(self):
        reply = self.invoke_raw("get_models", {})
        self.assertIn("ok", reply, reply)
        models = json.loads(reply["ok"])
        self.assertEqual([m["id"] for m in models], ["fast", "balanced", "max", "portrait", "logo"])
        self.assertEqual(list(models[0].keys()),
                         ["id", "displayName", "modelName", "inputSize", "expectedFile", "sizeLabel", "installed"])
        self.assertEqual(models[0]["installed"], os.path.isfile(FAST_MODEL))
        # Downloaded models live in the program's own (empty) data folder.
        self.assertEqual([m["installed"] for m in models[1:4]], [False, False, False])

    def test_install_model(self):
        self.assertEqual(self.app.invoke("install_model", {"quality": "nope"}),
                         {"error": "Unknown quality mode: nope"})
        self.assertEqual(self.app.invoke("install_model", {}),
                         {"error": "invalid args `quality` for command `install_model`: "
                                   "command install_model missing required key quality"})
        if os.path.isfile(FAST_MODEL):
            reply = self.app.invoke("install_model", {"quality": "fast"})
            self.assertIn("ok", reply, reply)
            self.assertEqual((reply["ok"]["id"], reply["ok"]["installed"]), ("fast", True))

    def test_process_image(self):
        image = list(png_file(32, 24, subject))
        args = {"bytes": image, "quality": "fast", "removalMode": "general", "refineEdges": False}
        bad = dict(args, bytes=[137, 256])
        self.assertEqual(self.app.invoke("process_image", bad),
                         {"error": "invalid args `bytes` for command `process_image`: element 1 of the byte list: "
                                   "expected an integer from 0 to 255, found the number 256"})
        self.assertEqual(self.app.invoke("process_image", dict(args, quality="Fast")),
                         {"error": "Unknown quality mode: Fast"})
        if not os.path.isfile(FAST_MODEL):
            self.skipTest("the included model is not built: " + FAST_MODEL)
        reply = self.app.invoke("process_image", args, timeout=120)
        self.assertIn("ok", reply, reply)
        self.assertEqual(reply["ok"][:8], PNG_SIGNATURE)
        self.assertTrue(all(isinstance(b, int) and 0 <= b <= 255 for b in reply["ok"]))

    def test_save_output(self):
        image = list(png_file(20, 10, subject))
        target = self.dir + "//Result.PNG"
        with open(os.path.join(self.dir, "Result.PNG"), "wb") as f:
            f.write(b"older file")
        args = {"path": target, "bytes": image, "trimTransparent": False, "upscaleForPrint": False}
        self.assertEqual(self.app.invoke("save_output", args), {"ok": target})
        with open(os.path.join(self.dir, "Result.PNG"), "rb") as f:
            self.assertEqual(list(f.read(8)), PNG_SIGNATURE)

        cases = [
            ("Result.png", "A full destination path is required"),
            (self.dir + "/../x.png", "Destination path must not contain '..'"),
            (self.dir + "/x.jpg", "Output filename must end in .png"),
            (self.dir + "/missing/x.png", "The destination folder does not exist"),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                self.assertEqual(self.app.invoke("save_output", dict(args, path=path)), {"error": error})
        self.assertEqual(sorted(os.listdir(self.dir)), ["Result.PNG"])

    def test_save_output_under_a_file_size_limit(self):
        """A save that a file-size limit stops fails with the system's text instead of ending the
        program; the earlier file stays as it was and nothing is left beside it."""
        rnd = random.Random(3)
        noise = [tuple(rnd.getrandbits(8) for _ in range(3)) for _ in range(64 * 64)]
        image = list(png_file(64, 64, lambda x, y: noise[y * 64 + x]))
        target = os.path.join(self.dir, "limited.png")
        with open(target, "wb") as f:
            f.write(b"older file")
        # Upscaled for print, the result is about 180 KB.
        args = {"path": target, "bytes": image, "trimTransparent": False, "upscaleForPrint": True}
        with App(PROGRAM) as app:
            app.wait_for("document.readyState === 'complete' && !!window.__MORLA__")
            pid = app.program_pid()
            unlimited = resource.prlimit(pid, resource.RLIMIT_FSIZE)
            # Not much lower: the window's own messages pass through shared-memory files.
            resource.prlimit(pid, resource.RLIMIT_FSIZE, (64 * 1024, unlimited[1]))
            self.assertEqual(app.invoke("save_output", args),
                             {"error": "Could not save PNG: File too large (os error 27)"})
            self.assertEqual(os.listdir(self.dir), ["limited.png"])
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"older file")
            resource.prlimit(pid, resource.RLIMIT_FSIZE, unlimited)
            self.assertEqual(app.invoke("save_output", args), {"ok": target})
            with open(target, "rb") as f:
                self.assertEqual(list(f.read(8)), PNG_SIGNATURE)

    def test_batch_process(self):
        source = os.path.join(self.dir, "in")
        output = os.path.join(self.dir, "out")
        os.mkdir(source)
        os.mkdir(output)
        with open(os.path.join(source, "photo.png"), "wb") as f:
            f.write(png_file(32, 24, subject))
        args = {"inputDirectory": source, "outputDirectory": output, "quality": "fast",
                "removalMode": "general", "refineEdges": False}
        self.assertEqual(self.app.invoke("batch_process", dict(args, inputDirectory=self.dir + "/missing",
                                                               outputDirectory="out")),
                         {"error": "A full destination path is required"})
        self.assertEqual(self.app.invoke("batch_process", dict(args, outputDirectory=self.dir + "/new")),
                         {"error": "The selected output folder does not exist"})
        self.assertFalse(os.path.exists(self.dir + "/new"))
        if not os.path.isfile(FAST_MODEL):
            self.skipTest("the included model is not built: " + FAST_MODEL)
        sent = output + "//"
        reply = self.invoke_raw("batch_process", dict(args, outputDirectory=sent))
        self.assertEqual(reply, {"ok": json.dumps({"processed": 1, "failed": [], "outputDirectory": sent},
                                                  separators=(",", ":"))})
        self.assertTrue(os.path.isfile(os.path.join(output, "photo-no-background.png")))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
