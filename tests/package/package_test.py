"""The Debian package: its control fields and contents, the program's run path and libraries in
the unpacked package, and (with --install, as root with apt) a real installation: installed
with apt-get, started once from its desktop entry under Xvfb until its window shows, then purged,
leaving none of its files behind.

Usage: package_test.py <package.deb> [--install]
"""
import fcntl
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from morla_e2e import _start_xvfb, _stop  # noqa: E402

PACKAGE = None
NAME = "morla-background-removal"
APP_ID = "app.morla.backgroundremoval"
PROGRAM = "usr/bin/" + NAME
RUNTIME = "usr/lib/%s/libonnxruntime.so.1" % NAME
MODELS = ["usr/share/%s/resources/models/%s" % (NAME, f) for f in ("u2netp.onnx", "logo.onnx")]
DESKTOP = "usr/share/applications/%s.desktop" % APP_ID
ICONS = {"usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID): s for s in (32, 128, 256)}
DOCS = ["usr/share/doc/%s/copyright" % NAME, "usr/share/doc/%s/onnxruntime-ThirdPartyNotices.txt" % NAME]
# Everything the package installs lies below these folders of its own, or is one of these files.
OWN_FOLDERS = ["usr/lib/%s/" % NAME, "usr/share/%s/" % NAME, "usr/share/doc/%s/" % NAME]


def run(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, capture_output=True, text=True, **kw).stdout


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry.setdefault(key, value)
    return entry


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="morla-package-")
        cls.root = os.path.join(cls.tmp, "root")
        run("dpkg-deb", "-x", PACKAGE, cls.root)
        cls.listing = {}
        for line in run("dpkg-deb", "-c", PACKAGE).splitlines():
            fields = line.split(None, 5)
            cls.listing[fields[5].split(" -> ")[0].lstrip("./")] = fields[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", PACKAGE, name).strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), NAME)
        self.assertEqual(self.field("Version"), "0.1.0")
        self.assertEqual(self.field("Architecture"), "amd64")
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        # libjemalloc2: the program allocates through jemalloc.
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libpng16-16", "libc6",
                       "libjemalloc2"):
            self.assertIn(needed, depends)
        # The runtime library comes with the package, not from another one.
        self.assertFalse([d for d in depends if "onnxruntime" in d], depends)

    def test_contents(self):
        files = {path for path, mode in self.listing.items() if not mode.startswith("d")}
        expected = {PROGRAM, RUNTIME, DESKTOP, *MODELS, *ICONS, *DOCS}
        self.assertEqual(files, expected)
        self.assertTrue(self.listing[PROGRAM].startswith("-rwxr-xr-x"), self.listing[PROGRAM])
        for path in expected - {PROGRAM}:
            self.assertTrue(self.listing[path].startswith("-rw-r--r--"), (path, self.listing[path]))
        # The included models exactly as the build uses them.
        for path in MODELS:
            with open(os.path.join(self.root, path), "rb") as packed, \
                 open(os.path.join(SOURCE, "resources", "models", os.path.basename(path)), "rb") as built:
                self.assertTrue(packed.read() == built.read(), path)
        for path, size in ICONS.items():
            self.assertEqual(png_size(os.path.join(self.root, path)), (size, size), path)
        entry = desktop_entry(os.path.join(self.root, DESKTOP))
        self.assertEqual(entry["Exec"], NAME)
        self.assertEqual(entry["Icon"], APP_ID)
        copyright = read_text(os.path.join(self.root, DOCS[0]))
        for notice in ("GNU Affero General Public License", "Version 3, 19 November 2007",
                       "Copyright: Microsoft Corporation", "Permission is hereby granted, free of charge"):
            self.assertIn(notice, copyright)

    def test_program_runs_against_the_bundled_runtime(self):
        program = os.path.join(self.root, PROGRAM)
        dynamic = run("readelf", "-d", program)
        self.assertIn("Library runpath: [$ORIGIN/../lib/%s]" % NAME, dynamic)
        needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
        self.assertIn("libonnxruntime.so.1", needed)
        # A normal build, not the sanitised test build.
        self.assertFalse([n for n in needed if "asan" in n or "ubsan" in n], needed)
        libraries = run("ldd", program)
        self.assertNotIn("not found", libraries)
        self.assertIn(os.path.join(self.root, "usr/bin/../lib", NAME, "libonnxruntime.so.1"), libraries)
        self.assertIn("Library soname: [libonnxruntime.so.1]", run("readelf", "-d", os.path.join(self.root, RUNTIME)))


@unittest.skipUnless("--install" in sys.argv, "installation not asked for (--install)")
class Installation(unittest.TestCase):
    """Installs the package system-wide: only as root, and never over an installed copy."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("apt-get"):
            self.skipTest("installing needs root and apt-get")
        # Runs of this test on one machine take turns.
        self.lock = open(os.path.join(tempfile.gettempdir(), "morla-package-test.lock"), "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.addCleanup(self.lock.close)
        if self.installed():
            self.skipTest("%s is already installed here; it is left alone" % NAME)
        self.tmp = tempfile.mkdtemp(prefix="morla-installed-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def installed(self):
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", NAME], capture_output=True, text=True)
        return status.returncode == 0 and "installed" in status.stdout.split()

    def apt(self, *args):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        result = subprocess.run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", *args],
                                capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_install_start_from_the_menu_entry_and_purge(self):
        self.apt("install", "--no-install-recommends", os.path.abspath(PACKAGE))
        try:
            self.assertTrue(self.installed())
            for path in [PROGRAM, RUNTIME, DESKTOP, *MODELS]:
                self.assertTrue(os.path.isfile("/" + path), path)
            self.start_from_desktop_entry()
        finally:
            self.apt("purge", NAME)
        self.assertFalse(self.installed())
        for path in [PROGRAM, DESKTOP, *ICONS] + ["/" + f for f in OWN_FOLDERS]:
            self.assertFalse(os.path.exists(os.path.join("/", path)), path)

    def start_from_desktop_entry(self):
        command = shlex.split(desktop_entry("/" + DESKTOP)["Exec"])
        xvfb, display = _start_xvfb("1400x1000x24", 60)
        stderr = os.path.join(self.tmp, "stderr")
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.tmp, "DISPLAY": display,
               "XDG_DATA_HOME": os.path.join(self.tmp, "data"), "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent", "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"}
        with open(stderr, "w") as err:
            app = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            deadline = time.monotonic() + 60
            while '"Morla Background Removal"' not in subprocess.run(
                    ["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout:
                self.assertIsNone(app.poll(), "the program ended: " + read_text(stderr))
                self.assertLess(time.monotonic(), deadline, "no window appeared")
                time.sleep(0.2)
            time.sleep(2)  # the page loads and asks for the models
            self.assertIsNone(app.poll(), "the program ended: " + read_text(stderr))
        finally:
            if app.poll() is None:
                app.send_signal(signal.SIGTERM)
                try:
                    app.wait(10)
                except subprocess.TimeoutExpired:
                    app.kill()
                    app.wait()
            _stop(xvfb)


if __name__ == "__main__":
    PACKAGE = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
