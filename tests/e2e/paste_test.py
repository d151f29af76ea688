"""Ctrl+V end to end: real key presses through the X server with real clipboard content (xclip)
in the program's window. An image on the clipboard, or a copied image file, reaches the page's
paste handler as a file and shows in the workspace; anything else gets the web view's ordinary
paste and leaves the workspace as it was.

Usage: paste_test.py <program> <artifact folder>
"""
import base64
import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morla_e2e import App, png_file  # noqa: E402
from shell_test import noise_png  # noqa: E402
from ui_workspace_test import CLICK_BUTTON  # noqa: E402

PROGRAM = None
ARTIFACTS = None
PHOTO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "photos", "coffee.jpg")

# Paste events that reach the page, in order: whether the engine made them (an ordinary paste)
# and the files they carry (kept in window.__pastedFiles).
RECORD_PASTES = """
  if (!window.__pastes) {
    window.__pastes = [];
    window.__pastedFiles = [];
    document.addEventListener('paste', function (e) {
      var items = e.clipboardData ? Array.prototype.slice.call(e.clipboardData.items) : [];
      var files = items.filter(function (i) { return i.kind === 'file'; })
        .map(function (i) { return i.getAsFile(); });
      window.__pastedFiles.push(files);
      window.__pastes.push({trusted: e.isTrusted,
                            files: files.map(function (f) { return [f.name, f.type, f.size]; })});
    }, true);
  }
  return window.__pastes.length;
"""

# The content of the first file of paste number arguments[0], as base64.
PASTED_BYTES = """
  var done = arguments[arguments.length - 1];
  var reader = new FileReader();
  reader.onload = function () { done(reader.result.slice(reader.result.indexOf(',') + 1)); };
  reader.readAsDataURL(window.__pastedFiles[arguments[0]][0]);
"""

# The editor's title and the natural size of the shown input image, once it has loaded.
SHOWN_INPUT = """
  var img = document.querySelector('img[alt="Original"]');
  var title = document.querySelector('.editor h2');
  if (!img || !title || !img.complete || !img.naturalWidth) return null;
  return {name: title.textContent, size: [img.naturalWidth, img.naturalHeight]};
"""


class Paste(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="morla-paste-")
        cls.app = App(PROGRAM).__enter__()
        cls.app.wait_for("!!document.querySelector('.app-shell')")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def paste(self, target, data):
        """Puts `data` on the clipboard as `target`, presses Ctrl+V and returns the paste event
        that the page then receives, with its number."""
        seen = self.app.execute(RECORD_PASTES)
        self.app.set_clipboard(target, data)
        self.app.press_keys("Control_L", "v")
        self.app.wait_for("window.__pastes.length > %d" % seen, timeout=30)
        return self.app.execute("return window.__pastes[%d];" % seen), seen

    def pasted_bytes(self, number):
        return base64.b64decode(self.app.execute_async(PASTED_BYTES, number))

    def shown_input(self, name_test):
        """The editor's title and input image size once the title passes `name_test` (an
        expression of the title `t`) and the image has loaded."""
        self.app.wait_for("(function () { var t = document.querySelector('.editor h2');"
                          " return t && (%s); })()" % name_test, timeout=30)
        return self.app.wait_for("(function () { %s })()" % SHOWN_INPUT, timeout=30)

    def file_uri(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return "file://" + urllib.parse.quote(path)

    def test_1_png_on_the_clipboard_shows_in_the_workspace_and_processes(self):
        # About 1.1 MB of random pixels: several pieces on the way into the page.
        image = noise_png(620, 600)
        self.assertGreater(len(image), 1 << 20)
        event, number = self.paste("image/png", image)
        self.assertEqual(event["files"], [["", "image/png", len(image)]])
        self.assertEqual(self.pasted_bytes(number), image)
        shown = self.shown_input("t.textContent.indexOf('pasted-image-') === 0")
        self.assertRegex(shown["name"], r"^pasted-image-\d+\.png$")
        self.assertEqual(shown["size"], [620, 600])

        self.assertEqual(self.app.execute(CLICK_BUTTON, "Remove background", ".action-bar"), "clicked")
        size = self.app.wait_for("(function () { var i = document.querySelector('img[alt=\"Background removed\"]');"
                                 " return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null; })()",
                                 timeout=180)
        self.assertEqual(size, [620, 600])
        self.app.screenshot(os.path.join(ARTIFACTS, "paste-image.png"))

    def test_2_copied_file_pastes_the_first_image_with_its_name(self):
        with open(PHOTO, "rb") as f:
            photo = f.read()
        # The first two entries are no image file: a text file and a file that is not there.
        name = "it's a \"cup\" \u2028 <b>.jpg"
        uris = [self.file_uri("notes.png", b"not an image, whatever its name says"),
                "file://" + urllib.parse.quote(os.path.join(self.tmp, "missing.png")),
                self.file_uri(name, photo),
                self.file_uri("later.png", png_file(8, 8, lambda x, y: (0, 0, 0)))]
        event, number = self.paste("text/uri-list", "".join(u + "\r\n" for u in uris).encode())
        self.assertEqual(event["files"], [[name, "image/jpeg", len(photo)]])
        self.assertEqual(self.pasted_bytes(number), photo)
        shown = self.shown_input("t.textContent === %s" % json.dumps(name))
        self.assertEqual(shown["size"], [320, 213])

    def test_3_other_content_gets_the_ordinary_paste(self):
        before = self.app.execute("return document.querySelector('.editor h2').textContent;")
        cases = [
            ("image data that is no image", "image/png", b"GIF89a not a png at all"),
            ("a copied file that is no image", "text/uri-list",
             (self.file_uri("report.webp", b"RIFF....WEBX not webp") + "\r\n").encode()),
            ("a copied address that is no local file", "text/uri-list", b"https://example.com/a.png\r\n"),
        ]
        for label, target, data in cases:
            with self.subTest(label):
                event, _ = self.paste(target, data)
                self.assertTrue(event["trusted"], "the web view's own paste event")
                self.assertEqual(event["files"], [])
                self.assertEqual(self.app.execute("return document.querySelector('.editor h2').textContent;"), before)

        # Text still pastes into a focused text field.
        self.app.execute("var i = document.createElement('input'); i.id = 'paste-probe';"
                         " document.body.appendChild(i); i.focus();")
        try:
            self.paste("UTF8_STRING", "pasted words".encode())
            self.app.wait_for("document.getElementById('paste-probe').value === 'pasted words'")
        finally:
            self.app.execute("document.getElementById('paste-probe').remove();")
        self.assertEqual(self.app.execute("return document.querySelector('.editor h2').textContent;"), before)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
