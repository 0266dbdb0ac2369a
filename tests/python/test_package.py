"""pip installs the package from the tree, offline, and the installed copy
finds the library through BLOCKWIRE_LIBRARY or next to itself."""

import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import bwtest

SOURCE = os.path.join(bwtest.REPO, "python")


def can_build():
    """pip builds without fetching anything only where the backend is there."""
    for args in (["-c", "import setuptools, wheel"], ["-m", "pip", "--version"]):
        r = subprocess.run(
            [sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        if r.returncode != 0:
            return False, r.stdout.decode()
    return True, ""


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ok, why = can_build()
        if not ok:
            raise AssertionError(
                "%s cannot build the package offline (needs pip, setuptools and wheel; "
                "Debian: python3-pip python3-setuptools python3-wheel):\n%s"
                % (sys.executable, why)
            )
        cls.tmp = tempfile.mkdtemp(prefix="blockwire-pip-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        # pip builds in the source tree: a copy keeps the worktree clean.
        src = os.path.join(cls.tmp, "src")
        shutil.copytree(SOURCE, src, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                  "__pycache__", "*.so*"))
        cls.site = os.path.join(cls.tmp, "site")
        r = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--no-index", "--no-build-isolation",
             "--no-cache-dir", "--disable-pip-version-check", "--target", cls.site, src],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=240,
        )
        if r.returncode != 0:
            raise AssertionError("pip install failed:\n" + r.stdout.decode())

    def installed(self, code, library):
        """`code` run by the installed copy alone (not the source tree)."""
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BLOCKWIRE_LIBRARY")}
        env["PYTHONPATH"] = self.site
        if library:
            env["BLOCKWIRE_LIBRARY"] = library
        r = subprocess.run(
            [sys.executable, "-c", code],
            env=env,
            cwd=self.tmp,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=60,
        )
        return r.returncode, r.stdout.decode()

    def test_installed_copy_loads_the_library(self):
        d = bwtest.header_defines()
        want = "%d" % (d["BLOCKWIRE_VERSION_MAJOR"] * 10000 + d["BLOCKWIRE_VERSION_MINOR"] * 100
                       + d["BLOCKWIRE_VERSION_PATCH"])
        show = "import blockwire; print(blockwire.__file__); print(blockwire.version())"
        code, out = self.installed(show, bwtest.LIBRARY)
        self.assertEqual(code, 0, out)
        where, version = out.split()
        self.assertTrue(where.startswith(os.path.join(self.site, "blockwire")), where)
        self.assertEqual(version, want)

        package = os.path.join(self.site, "blockwire")
        if not ctypes.util.find_library("blockwire"):
            # Neither named nor next to the package nor installed: the error
            # says what to do.
            code, out = self.installed("import blockwire; blockwire.version()", None)
            self.assertNotEqual(code, 0)
            self.assertIn("set BLOCKWIRE_LIBRARY", out)
        shutil.copy(bwtest.LIBRARY, os.path.join(package, "libblockwire.so"))
        code, out = self.installed(
            "import blockwire; print(blockwire.library_path()); print(blockwire.version())", None
        )
        self.assertEqual(code, 0, out)
        self.assertEqual(out.split(), [os.path.join(package, "libblockwire.so"), want])


if __name__ == "__main__":
    unittest.main()
