"""The package without a network: finding the library, the version and the
codes against blockwire.h, the counters' layout, and arguments refused
before anything reaches the library."""

import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
import unittest

import blockwire
from blockwire import Errc, Failure, _native

import bwtest


def run_python(code, **env):
    """`code` in a fresh interpreter (the library is loaded once per
    process), with the environment changed by `env` (None removes)."""
    e = dict(os.environ)
    for k, v in env.items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    return subprocess.run(
        [sys.executable, "-c", code],
        env=e,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=60,
    )


class LoadingTest(unittest.TestCase):
    def test_where_the_library_comes_from(self):
        libc = ctypes.util.find_library("c")
        cases = [
            # BLOCKWIRE_LIBRARY, what the failure says
            ("/nonexistent/libblockwire.so", "/nonexistent/libblockwire.so"),
            (libc, "is not a blockwire library: it lacks InitNetServerM"),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                r = run_python(
                    "import blockwire\n"
                    "try:\n"
                    "    blockwire.version()\n"
                    "except blockwire.LibraryError as e:\n"
                    "    print('LibraryError:', e)\n",
                    BLOCKWIRE_LIBRARY=path,
                )
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 0, out)
                self.assertIn("LibraryError:", out)
                self.assertIn(text, out)
        # Importing needs no library: only the first call loads it.
        r = run_python("import blockwire; print(blockwire.Errc.FAILED.value)",
                       BLOCKWIRE_LIBRARY="/nonexistent/x.so")
        self.assertEqual(r.stdout.decode().strip(), "-1")

    def test_version_is_the_headers(self):
        d = bwtest.header_defines()
        major, minor, patch = (d["BLOCKWIRE_VERSION_" + k] for k in ("MAJOR", "MINOR", "PATCH"))
        self.assertEqual(blockwire.version(), major * 10000 + minor * 100 + patch)
        self.assertEqual(os.path.realpath(blockwire.library_path()),
                         os.path.realpath(bwtest.LIBRARY))


class CodesTest(unittest.TestCase):
    def test_codes_are_the_headers(self):
        d = bwtest.header_defines()
        header = {
            "FAILED": "BLOCKWIRE_E_FAILED",
            "NO_ANSWER": "BLOCKWIRE_E_NO_ANSWER",
            "UNACKNOWLEDGED": "BLOCKWIRE_E_UNACKED",
            "UNANSWERED": "BLOCKWIRE_E_UNANSWERED",
            "INCOMPLETE": "BLOCKWIRE_E_INCOMPLETE",
        }
        self.assertEqual({e.name: e.value for e in Errc}, {k: d[v] for k, v in header.items()})

    def test_failure_carries_its_code(self):
        messages = set()
        for code in Errc:
            f = Failure(int(code), "request")
            self.assertIs(f.code, code)
            self.assertIn("(%d)" % code, str(f))
            messages.add(str(f))
        self.assertEqual(len(messages), len(Errc))  # words of their own each
        # A code this package does not know stays a number, with a text.
        f = Failure(-7, "request")
        self.assertEqual((f.code, type(f.code)), (-7, int))
        self.assertIn("failure -7", str(f))


class _FakeFn:
    def __init__(self, fn):
        self.fn = fn

    def __call__(self, *args):
        return self.fn(*args)


class StatsTest(unittest.TestCase):
    def fake_library(self, **extra):
        fns = {name: _FakeFn(lambda *a: 0) for name in _native._REQUIRED}
        fns.update({name: _FakeFn(fn) for name, fn in extra.items()})
        return type("FakeDll", (), fns)()

    def test_layout_is_the_headers(self):
        with open(bwtest.HEADER) as f:
            text = f.read()
        m = re.search(r"struct blockwire_stats \{(.*?)\};", text, re.S)
        if not m:
            self.skipTest("blockwire.h declares no struct blockwire_stats yet")
        body = re.sub(r"/\*.*?\*/", "", m.group(1), flags=re.S)
        names = []
        for decl in body.split(";"):
            decl = decl.strip()
            if decl:
                self.assertTrue(decl.startswith("uint64_t "), decl)
                names += [n.strip() for n in decl[len("uint64_t "):].split(",")]
        self.assertEqual(tuple(names), blockwire.STATS_FIELDS)
        self.assertEqual(ctypes.sizeof(_native.Stats), 8 * len(names))

    def test_older_libraries(self):
        lib = _native.Native(self.fake_library(), "old.so")
        with self.assertRaisesRegex(blockwire.LibraryError, "old.so has no blockwire_stats"):
            lib.stats()
        # One that knows only the first two counters fills only those.
        def two(out, size):
            out._obj.datagrams_sent, out._obj.bytes_sent = 3, 4
            return 16

        lib = _native.Native(self.fake_library(blockwire_stats=two), "short.so")
        self.assertEqual(lib.stats(), {"datagrams_sent": 3, "bytes_sent": 4})

    def test_the_real_library_fills_every_field(self):
        if _native.native().blockwire_stats is None:
            self.skipTest("the library under test has no blockwire_stats")
        s = blockwire.stats()
        self.assertEqual(tuple(s), blockwire.STATS_FIELDS)
        # No side runs in this process: nothing bound, nothing queued.
        self.assertEqual((s["first_port"], s["port_count"], s["peers"]), (0, 0, 0))


class ArgumentsTest(unittest.TestCase):
    def test_text_is_refused_and_the_side_stays_free(self):
        for make in (lambda: blockwire.Client("text"), lambda: blockwire.Server("not callable")):
            with self.assertRaises(TypeError):
                make()
        # Nothing was claimed: a side can still be taken and given back.
        token = _native.claim_side("Client")
        _native.release_side(token)


if __name__ == "__main__":
    unittest.main()
