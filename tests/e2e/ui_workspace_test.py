"""The page end to end in the real program: load an image through the file input, remove its
background, compare, undo and redo, save through the save dialog (each save showing only its own
outcome), fail a model download, and process a folder. Screenshots of the empty state, the
editor with a result, the settings drawer and the bulk dialog are kept in the artifact folder
(ui-*.png).

Usage: ui_workspace_test.py <program> <artifact folder>
"""
import base64
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morla_e2e import App, png_file  # noqa: E402

PROGRAM = None
ARTIFACTS = None


def subject(x, y):
    """A dark disc on a light background."""
    inside = (x - 48) ** 2 + (y - 36) ** 2 < 22 ** 2
    return (40, 70, 120) if inside else (235, 236, 230)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Page helpers, run in the page through WebDriver.
CLICK_BUTTON = """
  var scope = arguments[1] ? document.querySelector(arguments[1]) : document;
  var wanted = arguments[0];
  var buttons = Array.prototype.slice.call(scope.querySelectorAll('button'));
  var b = buttons.find(function (el) {
    return el.textContent.trim() === wanted || el.getAttribute('aria-label') === wanted;
  }) || buttons.find(function (el) { return el.textContent.indexOf(wanted) >= 0; });
  if (!b) return 'missing';
  if (b.disabled) return 'disabled';
  b.click();
  return 'clicked';
"""

LOAD_FILE = """
  var bytes = Uint8Array.from(atob(arguments[0]), function (c) { return c.charCodeAt(0); });
  var file = new File([bytes], arguments[1], {type: 'image/png'});
  var input = document.querySelector('input[type=file]');
  var dt = new DataTransfer();
  dt.items.add(file);
  input.files = dt.files;
  input.dispatchEvent(new Event('change', {bubbles: true}));
"""


class Workspace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="morla-ui-")
        # Downloads go through a proxy that is not there, so a download fails at once and offline.
        proxy = "http://127.0.0.1:%d" % closed_port()
        cls.app = App(PROGRAM, env={"https_proxy": proxy, "HTTPS_PROXY": proxy}).__enter__()
        cls.app.wait_for("!!document.querySelector('.app-shell')")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def click(self, text, scope=None):
        self.assertEqual(self.app.execute(CLICK_BUTTON, text, scope), "clicked", text)

    def text_of(self, css):
        return self.app.execute("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def shot(self, name):
        self.app.screenshot(os.path.join(ARTIFACTS, name))

    def press_ctrl_z(self, shift=False):
        keys = ["\ue009"] + (["\ue008"] if shift else [])
        down = [{"type": "keyDown", "value": k} for k in keys]
        up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        actions = down + [{"type": "keyDown", "value": "z"}, {"type": "keyUp", "value": "z"}] + up
        self.app.command("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]})
        self.app.command("DELETE", "/actions")

    def current_mode(self):
        return self.text_of(".mode-switch button.selected")

    def test_1_empty_state(self):
        self.assertEqual(self.text_of(".drop-zone h1"), "Remove any background")
        self.assertEqual(self.text_of(".footer-button"), "General · Fast")
        stored = self.app.execute("return localStorage.getItem('morla.settings');")
        self.assertEqual(stored, '{"quality":"fast","removalMode":"general","outputFolder":null,'
                                 '"preserveMetadata":false,"autoSave":false,"edgeRefinement":true}')
        self.shot("ui-empty.png")

    def test_2_process_compare_undo_redo_save(self):
        image = png_file(96, 72, subject)
        self.app.execute(LOAD_FILE, base64.b64encode(image).decode(), "disc.final.png")
        self.app.wait_for("document.querySelector('.editor h2') && document.querySelector('.editor h2').textContent === 'disc.final.png'")
        self.assertEqual(self.text_of(".editor-title p"), "General Background · Fast · Original resolution")

        self.click("Remove background", ".action-bar")
        self.app.wait_for("document.querySelector('.preview-placeholder') === null || "
                          "document.querySelector('.error-box') !== null", timeout=120)
        self.assertIsNone(self.text_of(".error-box"))
        size = self.app.wait_for("(function () { var i = document.querySelector('img[alt=\"Background removed\"]');"
                                 " return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null; })()")
        self.assertEqual(size, [96, 72])

        # Dragging the comparison moves the divider and the clip of the result layer.
        self.app.execute("""
            var r = document.querySelector('.curtain-range');
            var set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
            set.call(r, '25');
            r.dispatchEvent(new Event('input', {bubbles: true}));
        """)
        self.app.wait_for("document.querySelector('.curtain-line').style.left === '25%'")
        self.assertIn("25%", self.app.execute("return document.querySelector('.result-layer').style.clipPath;"))
        self.shot("ui-editor-result.png")

        # A mode switch is a history step; each mode keeps its own result.
        self.click("Logo", ".mode-switch")
        self.assertEqual(self.current_mode(), "Logo")
        self.assertEqual(self.text_of(".preview-placeholder p"), "Logo & Graphics is ready")
        self.press_ctrl_z()
        self.app.wait_for("document.querySelector('.mode-switch button.selected').textContent === 'General'")
        self.assertIsNotNone(self.app.execute("return document.querySelector('img[alt=\"Background removed\"]');"))
        self.press_ctrl_z(shift=True)
        self.app.wait_for("document.querySelector('.mode-switch button.selected').textContent === 'Logo'")
        self.click("Undo")
        self.assertEqual(self.current_mode(), "General")
        self.click("Redo")
        self.click("Undo")
        self.assertEqual(self.app.execute("return JSON.parse(localStorage.getItem('morla.settings')).removalMode;"),
                         "general")

        # Save: the test build's dialog answers with a fixed path.
        target = os.path.join(self.tmp, "saved", "disc-cutout.png")
        os.makedirs(os.path.dirname(target))
        self.app.answer_dialogs(["<cancel>", target])
        self.click("Save PNG")
        self.click("Save PNG")
        self.app.wait_for("document.querySelector('.success-box') || document.querySelector('.error-box')", timeout=60)
        self.assertIsNone(self.text_of(".error-box"))
        self.assertEqual(self.text_of(".success-box"), "Saved to " + target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(os.listdir(os.path.dirname(target)), ["disc-cutout.png"])

        # Each later save shows only its own outcome. Refused: a destination in a folder that does
        # not exist, and a write-protected file (refused also when the program runs as root).
        missing = os.path.join(self.tmp, "missing", "disc-cutout.png")
        protected = os.path.join(os.path.dirname(target), "protected.png")
        with open(protected, "wb") as f:
            f.write(b"kept")
        os.chmod(protected, 0o444)
        self.app.answer_dialogs([missing, target, protected])
        self.click("Save PNG")
        self.app.wait_for("!!document.querySelector('.error-box')", timeout=60)
        self.assertEqual(self.text_of(".error-box"), "The destination folder does not exist")
        self.assertIsNone(self.text_of(".success-box"))
        self.click("Save PNG")
        self.app.wait_for("!!document.querySelector('.success-box')", timeout=60)
        self.assertEqual(self.text_of(".success-box"), "Saved to " + target)
        self.assertIsNone(self.text_of(".error-box"))
        self.click("Save PNG")
        self.app.wait_for("!!document.querySelector('.error-box')", timeout=60)
        self.assertEqual(self.text_of(".error-box"), "Could not save PNG: Permission denied (os error 13)")
        self.assertIsNone(self.text_of(".success-box"))
        with open(protected, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["disc-cutout.png", "protected.png"])

    def test_3_download_failure_shows_its_text(self):
        self.click("Settings")
        self.app.wait_for("!!document.querySelector('.settings-panel')")
        self.click("Balanced", ".settings-panel")
        self.app.wait_for("!!document.querySelector('.error-box')", timeout=60)
        error = self.text_of(".error-box")
        self.assertTrue(error.strip(), "the failure has a text")
        balanced = self.app.execute("""
            return Array.prototype.slice.call(document.querySelectorAll('.model-option'))
              .filter(function (b) { return b.textContent.indexOf('Balanced') === 0; })[0].textContent;""")
        self.assertIn("Download", balanced)
        self.assertEqual(self.text_of(".footer-button"), "General · Fast")
        self.shot("ui-settings.png")
        self.click("Done")
        self.app.wait_for("!document.querySelector('.settings-panel')")

    def test_4_folder_batch(self):
        source = os.path.join(self.tmp, "in")
        output = os.path.join(self.tmp, "out")
        os.makedirs(source)
        os.makedirs(output)
        for name in ("one.png", "two.PNG"):
            with open(os.path.join(source, name), "wb") as f:
                f.write(png_file(40, 30, subject))
        with open(os.path.join(source, "notes.txt"), "w") as f:
            f.write("not an image")
        self.app.answer_dialogs([source, output])
        self.click("Bulk removal")
        self.app.wait_for("!!document.querySelector('.batch-panel')")
        self.click("Input folder", ".batch-panel")
        self.app.wait_for("document.querySelector('.batch-panel').textContent.indexOf(%r) >= 0" % source)
        self.click("Output folder", ".batch-panel")
        self.app.wait_for("document.querySelector('.batch-panel').textContent.indexOf(%r) >= 0" % output)
        self.click("Process folder", ".batch-panel")
        self.app.wait_for("document.querySelector('.batch-panel .success-box') || "
                          "document.querySelector('.batch-panel .error-box')", timeout=180)
        self.assertIsNone(self.text_of(".batch-panel .error-box"))
        self.assertEqual(self.text_of(".batch-panel .success-box"), "Completed 2 images. Saved to " + output)
        self.assertEqual(sorted(os.listdir(output)), ["one-no-background.png", "two-no-background.png"])
        self.shot("ui-bulk.png")
        self.click("Cancel", ".batch-panel")

    def test_5_close_ends_with_status_zero(self):
        self.assertEqual(self.app.close(), 0)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
