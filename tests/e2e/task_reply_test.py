"""A command that runs on a worker thread and cannot send its answer, end to end: the test build
makes the first result of `process_image` fail to go out as the bridge's reply does when the
memory for a large answer is refused. The page shows the command's failure instead of waiting
for ever, and the program goes on: the next removal gives its result.

Usage: task_reply_test.py <program> <artifact folder>
"""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morla_e2e import App, png_file  # noqa: E402
from ui_workspace_test import CLICK_BUTTON, LOAD_FILE, subject  # noqa: E402

PROGRAM = None
ARTIFACTS = None

# The editor's main button, once no removal is running: its text and whether it can be pressed.
IDLE_ACTION = """
  var b = document.querySelector('.action-bar button.primary');
  var placeholder = document.querySelector('.preview-placeholder p');
  if (!b || (placeholder && placeholder.textContent === 'Removing background…')) return null;
  if (b.textContent.indexOf('Processing') >= 0) return null;
  return {text: b.textContent, disabled: b.disabled};
"""

RESULT_SIZE = """
  var i = document.querySelector('img[alt="Background removed"]');
  return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;
"""


class UnsentAnswer(unittest.TestCase):
    def test_a_removal_whose_answer_cannot_be_sent_ends_with_its_failure(self):
        with App(PROGRAM, env={"MORLA_TEST_FAILING_REPLY": "process_image"}) as app:
            app.wait_for("!!document.querySelector('.app-shell')")
            app.execute(LOAD_FILE, base64.b64encode(png_file(96, 72, subject)).decode(), "disc.png")
            app.wait_for("document.querySelector('.editor h2') && "
                         "document.querySelector('.editor h2').textContent === 'disc.png'")

            self.assertEqual(app.execute(CLICK_BUTTON, "Remove background", ".action-bar"), "clicked")
            app.wait_for("!!document.querySelector('.error-box')", timeout=120)
            self.assertEqual(app.execute("return document.querySelector('.error-box').textContent;"),
                             "Command process_image failed with an internal error: out of memory")
            self.assertEqual(app.wait_for("(function () {%s})()" % IDLE_ACTION, timeout=30),
                             {"text": "Remove background", "disabled": False})
            self.assertIsNone(app.execute("return document.querySelector('img[alt=\"Background removed\"]');"))
            app.screenshot(os.path.join(ARTIFACTS, "task-reply-failure.png"))

            # The program goes on: the next removal answers with its result.
            self.assertEqual(app.execute(CLICK_BUTTON, "Remove background", ".action-bar"), "clicked")
            # A removal clears the earlier failure as it starts.
            app.wait_for("!document.querySelector('.error-box')")
            size = app.wait_for("(function () {%s})() || document.querySelector('.error-box') && "
                                "document.querySelector('.error-box').textContent" % RESULT_SIZE, timeout=120)
            self.assertEqual(size, [96, 72])
            self.assertIsNone(app.execute("return document.querySelector('.error-box');"))
            self.assertEqual(app.close(), 0)
            report = app.stderr()
        self.assertIn("morla: command process_image failed with an internal error: out of memory", report)
        for crash in ("terminate called", "AddressSanitizer", "runtime error"):
            self.assertNotIn(crash, report)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
