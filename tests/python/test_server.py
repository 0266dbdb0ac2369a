"""blockwire.Server against blockwire-client, the host program of tools/.

The handlers answer in the tools' format: '+' and the data, or '-' and an
error text. Port layout in the leased block of 16: this process's server on
base (3 sockets), the tool client on base + 8 (2 sockets).
"""

import contextlib
import gc
import logging
import os
import queue
import subprocess
import sys
import threading
import time
import unittest
import weakref

import blockwire
from blockwire import Errc, Failure

import bwtest

# BlockTimeout of the tool client: failures show in seconds, and the
# progress reports (about one a second) keep a waiting request alive.
TIMEOUT_MS = 3000


def setUpModule():
    bwtest.need_tools()


class ServerTest(unittest.TestCase):
    def setUp(self):
        bwtest.server_and_client_dirs(self, TIMEOUT_MS)
        self.seen = []

    def client(self, *requests, name="py-test", extra=(), timeout=60):
        r = bwtest.run_client_tool(
            self.cli, *requests, extra=("--name", name, *extra), timeout=timeout
        )
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def echo_handler(self, msg):
        """Registrations get "hello <data>", "echo X" gets X, "big" 100 KB."""
        self.seen.append(msg)
        if msg.type == blockwire.REGISTRATION:
            return b"hello " + msg.data
        if msg.data.startswith(b"echo "):
            return b"+" + msg.data[5:]
        if msg.data == b"get big":
            return b"+" + self.big
        if msg.data.startswith(b"long "):
            return b"+got %d" % len(msg.data)
        return b"-unknown request"

    def test_registration_echo_and_what_the_handler_sees(self):
        long_text = "x" * 3000 + "end"  # three packets on the way in
        with blockwire.Server(self.echo_handler):
            code, out = self.client("echo hello", "long " + long_text, name="py-test")
        self.assertEqual(code, 0, out)
        self.assertIn("registered: hello py-test", out)
        self.assertIn("< hello\n", out)
        self.assertIn("< got 3008\n", out)

        reg, first, second = self.seen
        self.assertEqual((reg.type, reg.data), ("R", b"py-test"))
        self.assertEqual((first.type, first.data), ("Q", b"echo hello"))
        self.assertEqual(second.data, b"long " + long_text.encode())
        # A registration's provisional id is only for its answer; the requests
        # come under the id that answer gave, one for the client.
        self.assertNotEqual(reg.peer_id, first.peer_id)
        self.assertEqual(first.peer_id, second.peer_id)
        self.assertNotEqual(first.block_no, second.block_no)

    def test_multi_packet_reply_arrives_byte_for_byte(self):
        self.big = os.urandom(100 * 1024)
        copy = os.path.join(self.cli, "big.copy")
        with blockwire.Server(self.echo_handler, threads=2):
            code, out = self.client("get big", extra=("--out", copy))
        self.assertEqual(code, 0, out)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), self.big)

    def test_the_mark_tells_errors_from_data(self):
        answers = {
            b"echo err": b"+ERR this is data",
            b"echo fail": b"-the server says no",
        }
        cases = [
            # request, exit status of the client, text in its output
            ("echo err", 0, "< ERR this is data"),
            ("echo fail", 1, "the server says no"),
        ]
        with blockwire.Server(lambda m: answers.get(m.data, b"welcome")):
            for request, status, text in cases:
                with self.subTest(request=request):
                    code, out = self.client(request)
                    self.assertEqual(code, status, out)
                    self.assertIn(text, out)

    def test_manual_mode_answers_from_another_thread(self):
        inbox = queue.Queue()
        with blockwire.Server(inbox.put, manual=True) as server:

            def answer():
                for _ in range(2):
                    msg = inbox.get(timeout=30)
                    if msg.type == "Q":
                        time.sleep(1.5)
                    text = b"manual" if msg.type == "R" else b"+late " + msg.data
                    server.reply(msg, bytearray(text))
                    # One answer per message: the library refuses another.
                    with self.assertRaises(Failure):
                        server.reply(msg, b"again")
                self.answered = True

            self.answered = False
            # Answers from a thread the test owns, the request's after more
            # than a second, while the library keeps the client waiting.
            t = threading.Thread(target=answer)
            t.start()
            code, out = self.client("echo now")
            t.join(30)
        self.assertTrue(self.answered)
        self.assertEqual(code, 0, out)
        self.assertIn("registered: manual", out)
        self.assertIn("< late echo now", out)
        with self.assertRaises(Failure) as e:
            server.reply(blockwire.Message(1, 1, "Q", b""), b"closed")
        self.assertEqual(e.exception.code, Errc.FAILED)

    def test_a_handler_that_fails_still_answers(self):
        def handler(msg):
            if msg.type == "Q":
                raise ValueError("cannot answer " + msg.data.decode())
            return b"ok"

        cases = [
            # error_answer, exit status of the client, text in its output
            (lambda msg, e: b"-" + str(e).encode(), 1, "cannot answer echo boom"),
            (b"-sorry", 1, "sorry"),
            # The default, an empty answer: the client is not kept waiting
            # (what the tool makes of an answer without a mark is its own).
            (None, None, "> echo boom"),
        ]
        for error_answer, status, text in cases:
            with self.subTest(error_answer=error_answer):
                with self.assertLogs("blockwire", logging.ERROR) as logs:
                    options = {} if error_answer is None else {"error_answer": error_answer}
                    with blockwire.Server(handler, **options):
                        start = time.monotonic()
                        code, out = self.client("echo boom")
                # Answered at once, not after the client's time-out.
                self.assertLess(time.monotonic() - start, 10)
                if status is not None:
                    self.assertEqual(code, status, out)
                self.assertIn(text, out)
                self.assertNotIn("status -", out)
                self.assertIn("ValueError: cannot answer echo boom", "\n".join(logs.output))

    def test_a_handler_that_raises_any_base_exception_keeps_its_worker(self):
        class Custom(BaseException):
            pass

        cases = [
            # manual mode, what on_message or the handler raises
            (False, SystemExit(3)),
            (False, KeyboardInterrupt()),
            (False, Custom("custom")),
            (True, SystemExit(4)),
        ]
        for manual, exc in cases:
            with self.subTest(manual=manual, exc=type(exc).__name__):
                servers = []

                def handler(msg):
                    if msg.data == b"echo boom":
                        if manual:
                            servers[0].reply(msg, b"-replied before raising")
                        raise exc
                    answer = self.echo_handler(msg)
                    if not manual:
                        return answer
                    servers[0].reply(msg, answer)

                # One worker: had the exception ended it, "echo after" would
                # wait for ever, kept alive by the server's progress reports.
                with self.assertLogs("blockwire", logging.ERROR) as logs:
                    with blockwire.Server(
                        handler, threads=1, manual=manual, error_answer=b"-raised"
                    ) as server:
                        servers.append(server)
                        code, out = self.client("echo boom", "echo after", timeout=30)
                self.assertIn("< error: %s" % ("replied before raising" if manual else "raised"),
                              out)
                self.assertIn("< after\n", out)
                self.assertIn(type(exc).__name__, "\n".join(logs.output))

    def test_a_server_its_own_handler_refers_to_is_closed_when_dropped(self):
        class Host:
            """Holds its server, whose handler (a bound method) holds it."""

            def __init__(self, manual=False):
                fn = self.on_message if manual else self.handle
                self.server = blockwire.Server(fn, manual=manual)

            def handle(self, msg):
                return b"host" if msg.type == "R" else b"+host " + msg.data[5:]

            def on_message(self, msg):
                self.server.reply(msg, self.handle(msg))

        class ErrorAnswerHost:
            """Here error_answer refers to the server."""

            def __init__(self):
                self.server = blockwire.Server(
                    lambda msg: 1 / 0 if msg.type == "Q" else b"host",
                    error_answer=lambda msg, e: b"+host " + repr(self.server).encode(),
                )

        cases = [
            ("handler", Host),
            ("manual", lambda: Host(manual=True)),
            ("error_answer", ErrorAnswerHost),
        ]
        for name, make in cases:
            with self.subTest(name):
                holder = make()
                dropped = weakref.ref(holder.server)
                try:
                    # It served first: nothing a worker handled stays with it.
                    failing = name == "error_answer"  # its handler fails, and is logged
                    with self.assertLogs("blockwire") if failing else contextlib.nullcontext():
                        code, out = self.client("echo via", timeout=30)
                    self.assertEqual(code, 0, out)
                    self.assertIn("< host ", out)
                    del holder
                    gc.collect()
                    self.assertIsNone(dropped(), "the server is still alive")
                finally:
                    if dropped() is not None:
                        dropped().close()
                # Closed, its ports free: the next server starts in this process.
                self.assertEqual(blockwire.stats()["port_count"], 0)
                with blockwire.Server(self.echo_handler):
                    code, out = self.client("echo next")
                self.assertEqual(code, 0, out)
                self.assertIn("< next\n", out)

    def test_a_server_collected_on_the_librarys_thread_is_closed_from_another(self):
        # In a process of its own: before the fix it could crash. The
        # collector runs wherever Python allocates, the library's delivery
        # thread too; the fixture makes it run there, while a message comes
        # in, and the server it frees is in a cycle so that only the
        # collector frees it.
        script = r"""
import gc, subprocess, sys, threading, weakref
import blockwire
from blockwire import server as bws

tool, cli = sys.argv[1:3]
gc.disable()
seen = {}

class CollectingMessage(bws.Message):
    __slots__ = ()

    def __init__(self, *args):
        super().__init__(*args)
        if not seen:
            python_threads = {t.ident for t in threading.enumerate()}
            seen["foreign"] = threading.get_ident() not in python_threads
            gc.collect()
            seen["freed"] = dropped() is None

bws.Message = CollectingMessage

def handler(msg):
    return b"hello" if msg.type == "R" else b"+" + msg.data[5:]

def client(request):
    try:
        r = subprocess.run([tool, "--dir", cli, "--", request], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=20)
        return r.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return "timed out"

server = blockwire.Server(handler)
server.itself = server
dropped = weakref.ref(server)
del server
client("echo first")
print("collected on a thread Python did not start: %(foreign)s, freed %(freed)s" % seen,
      flush=True)
# The new server waits for the close under way, if it has not ended yet.
with blockwire.Server(handler):
    print(client("echo again"), flush=True)
print("done", flush=True)
"""
        r = subprocess.run(
            [sys.executable, "-c", script, bwtest.CLIENT_TOOL, self.cli],
            cwd=self.srv,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=120,
        )
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("collected on a thread Python did not start: True, freed True", out)
        self.assertIn("< again\n", out)
        self.assertTrue(out.rstrip().endswith("done"), out)

    def test_start_failures_close_twice_and_one_server_per_process(self):
        bwtest.enter(self, bwtest.ScratchDir(self.addCleanup).path)  # no Net.ini here
        with self.assertRaises(Failure) as e:
            blockwire.Server(self.echo_handler)
        self.assertEqual(e.exception.code, Errc.FAILED)
        self.assertIn("Net.ini", str(e.exception))
        for bad in ({"handler": None}, {"handler": print, "threads": 0}):
            with self.assertRaises((TypeError, ValueError)):
                blockwire.Server(**bad)

        # None of the failures kept the side.
        os.chdir(self.srv)
        server = blockwire.Server(self.echo_handler)
        try:
            with self.assertRaisesRegex(RuntimeError, "one side per process"):
                blockwire.Server(self.echo_handler)
            with self.assertRaisesRegex(RuntimeError, "already open"):
                blockwire.Client()
        finally:
            self.assertTrue(server.close())
        self.assertTrue(server.closed)
        self.assertTrue(server.close())
        # A closed server's ports are free: the next one binds them again;
        # one nobody holds any more is closed, and frees the side.
        dropped = blockwire.Server(self.echo_handler)
        del dropped
        gc.collect()
        with blockwire.Server(self.echo_handler):
            code, out = self.client("echo again")
        self.assertEqual(code, 0, out)

    def test_stats_follow_the_server(self):
        before = blockwire.stats()
        with blockwire.Server(self.echo_handler):
            now = blockwire.stats()
            self.assertEqual(
                (now["first_port"], now["port_count"], now["last_port"]),
                (self.base, 3, self.base + 2),
            )
            code, out = self.client("echo counted")
            self.assertEqual(code, 0, out)
            during = blockwire.stats()
        for field in ("datagrams_sent", "datagrams_received", "bytes_sent", "bytes_received"):
            self.assertGreater(during[field], before[field], field)
        after = blockwire.stats()
        self.assertEqual((after["first_port"], after["port_count"]), (0, 0))


if __name__ == "__main__":
    unittest.main()
