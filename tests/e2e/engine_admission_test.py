"""Many engine calls at once through the real window: fifty `process_image` calls sent together
from the page are all answered, and the program's memory stays bounded by the engine's
admission: the fifty take no more than the few jobs whose estimates fit at once in half the
physical memory would, and stay within that budget.

The calls use the "max" model, here a small generated stand-in that holds 48 MiB of weights like
a real model (tests/test-models), on small images, so that the test is quick. The peaks are
printed for the record.

Usage: engine_admission_test.py <program> <artifact folder>; the environment names the folder
of the generated test models (MORLA_TEST_MODELS_DIR).
"""
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morla_e2e import App, png_file  # noqa: E402

PROGRAM = None
TEST_MODEL = os.path.join(os.environ.get("MORLA_TEST_MODELS_DIR", ""), "seg_weighted_1024.onnx")
IDENTIFIER = "app.morla.backgroundremoval"
PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10]
CALLS = 50
# What the engine counts one of these jobs at: the "max" model's session (kModelMemory in
# src/inference/job_memory.h); the small images add a few kilobytes.
JOB_BYTES = 3051 << 20


def status_kib(pid, key):
    """A "<key>: <n> kB" line of /proc/<pid>/status, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def reset_peak(pid):
    """Starts a new peak (VmHWM) at the present resident size."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().strip()


def memory_total_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise KeyError("MemTotal")


def subject(seed):
    def pixel(x, y):
        inside = 6 + seed % 5 <= x < 26 and 4 <= y < 20
        return (200 + (x + seed) % 50, 40, 30) if inside else (30, 90, 210)
    return pixel


CALL_ALL = """
    var done = arguments[arguments.length - 1];
    Promise.all(arguments[0].map(function (bytes) {
      return window.__MORLA__.invoke('process_image',
          {bytes: bytes, quality: 'max', removalMode: 'general', refineEdges: true})
        .then(function (v) { return {ok: v.slice(0, 8)}; }, function (e) { return {error: String(e)}; });
    })).then(done);
"""


class ManyCallsAtOnce(unittest.TestCase):
    def test_fifty_calls_are_all_answered_within_the_memory_budget(self):
        self.assertTrue(os.path.isfile(TEST_MODEL), TEST_MODEL)
        with App(PROGRAM) as app:
            app.wait_for("document.readyState === 'complete' && !!window.__MORLA__")
            models = os.path.join(app.tmp, "data", IDENTIFIER, "models")
            os.makedirs(models)
            shutil.copy(TEST_MODEL, os.path.join(models, "birefnet-general.onnx"))
            pid = app.program_pid()
            app.command("POST", "/timeouts", {"script": 300000})

            def peak_rise_kib(images):
                """Sends the calls at once; returns the replies and how far the peak resident
                memory rose above the memory held before them."""
                before = status_kib(pid, "VmRSS")
                reset_peak(pid)
                replies = app.execute_async(CALL_ALL, images, timeout=305)
                return replies, status_kib(pid, "VmHWM") - before

            images = [list(png_file(32, 24, subject(i))) for i in range(CALLS)]
            # One call first, for what one job costs (the first call also sets up the model
            # runtime, which the later ones find in place).
            peak_rise_kib(images[:1])
            replies, one_kib = peak_rise_kib(images[:1])
            self.assertEqual(replies[0].get("ok"), PNG_SIGNATURE, replies[0])

            started = time.monotonic()
            replies, many_kib = peak_rise_kib(images)
            elapsed = time.monotonic() - started
            at_once = max(1, memory_total_bytes() // 2 // JOB_BYTES)
            print("\none call: peak rise %.0f MiB; %d calls at once: answered in %.1f s, peak rise %.0f MiB, "
                  "peak (VmHWM) %.0f MiB; %d jobs fit at once; load average %s"
                  % (one_kib / 1024, CALLS, elapsed, many_kib / 1024, status_kib(pid, "VmHWM") / 1024, at_once,
                     load_average()))
            self.assertEqual(len(replies), CALLS)
            for i, reply in enumerate(replies):
                self.assertEqual(reply.get("ok"), PNG_SIGNATURE, "call %d: %s" % (i, reply))
            # No more than the admitted jobs held memory at once. The margin covers what waiting
            # calls hold (their images) and what the allocator keeps from finished jobs.
            self.assertLess(many_kib, (at_once + 2) * one_kib + 512 * 1024)
            self.assertLess(status_kib(pid, "VmHWM") * 1024, memory_total_bytes() // 2)
            # The window is still there and answers.
            self.assertEqual(app.title(), "Morla Background Removal")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
