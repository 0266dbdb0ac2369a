"""Ctrl-C (SIGINT) during the package's blocking calls: the KeyboardInterrupt
comes while the call still waits, not when it ends, and the call then ends
in the background as docs/python.md says.

The interrupted side is a child process (a process runs one side) that
this test sends SIGINT once it sees the call under way. The waits the
library would make are far longer than the test waits for the interrupt:
a BlockTimeout of 30 s, a request that the server holds, a handler that
holds its message.

Port layout in the leased block of 16: a server (this process's, the
child's, or a raw UDP socket that never answers) on base (3 sockets), the
child's client on base + 8 (2 sockets).
"""

import queue
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import blockwire

import bwtest

# The child client's give-up time, and how long the test waits for the
# KeyboardInterrupt after SIGINT: it must come before the call would end.
GIVE_UP_MS = 30000
INTERRUPT_WAIT = 15

PRELUDE = r"""
import os, signal, sys, threading, time
import blockwire
# Whatever the test runner's SIGINT disposition, the child gets Python's.
signal.signal(signal.SIGINT, signal.default_int_handler)

def say(*words):
    print(*words, flush=True)
"""


def setUpModule():
    bwtest.need_tools()


class Child:
    """A Python child process running `script`, its output read line by
    line as it comes."""

    def __init__(self, case, script, cwd):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", PRELUDE + script],
            cwd=cwd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        case.addCleanup(self.kill)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode("utf-8", "replace"))
        self.lines.put(None)

    def expect(self, text, timeout):
        """Reads lines until one has `text`; fails after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(
                    "the child did not say %r within %d s:\n%s" % (text, timeout, self.output())
                )
            self.seen.append(line)
            if text in line:
                return line

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def tell(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout):
        """The exit status, once the child has ended within `timeout` s."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the child did not exit:\n" + self.output())
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        return code

    def output(self):
        return "".join(self.seen)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


class InterruptTest(unittest.TestCase):
    def setUp(self):
        bwtest.server_and_client_dirs(self, GIVE_UP_MS)

    def silent_server(self):
        """A UDP socket on the server's port that takes datagrams and never
        answers them."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.bind(("127.0.0.1", self.base))
        return s

    def await_datagram(self, sock, timeout=15):
        ready, _, _ = select.select([sock], [], [], timeout)
        self.assertTrue(ready, "no datagram reached the server's port")
        sock.recv(65536)

    def test_registration_to_nobody_is_interrupted_then_undone(self):
        raw = self.silent_server()
        child = Child(self, r"""
try:
    blockwire.Client(b"first")
    say("registered while interrupted")
except KeyboardInterrupt:
    say("interrupted")
# The interrupted registration went on; once it has ended (the test lets a
# server answer it) and been undone, the side is free again.
client = blockwire.Client(b"second")
say("registered:", client.registration_reply.decode())
say("closed", client.close())
""", self.cli)
        self.await_datagram(raw)  # the registration is under way
        child.interrupt()
        child.expect("interrupted", INTERRUPT_WAIT)

        raw.close()
        seen = []

        def handler(msg):
            seen.append((msg.type, msg.data))
            return b"hello " + msg.data

        with blockwire.Server(handler):
            child.expect("registered: hello second", 40)
            self.assertEqual(child.finish(30), 0, child.output())
        self.assertIn("closed True", child.output())
        # The registration the child left was answered, then undone: the
        # second could only come after it.
        self.assertEqual(seen, [("R", b"first"), ("R", b"second")])

    def test_request_the_server_holds_is_interrupted_and_takes_its_turn(self):
        held = queue.Queue()

        def on_message(msg):
            if msg.type == "R":
                server.reply(msg, b"welcome")
            else:
                held.put(msg)

        server = blockwire.Server(on_message, manual=True)
        self.addCleanup(server.close)
        child = Child(self, r"""
client = blockwire.Client(b"me")
try:
    client.request(b"held")
    say("answered while interrupted")
except KeyboardInterrupt:
    say("interrupted, closed", client.closed)
# Waits its turn behind the interrupted request, whose answer is dropped.
say("next:", client.request(b"next").decode())
say("closed", client.close())
""", self.cli)
        first = held.get(timeout=30)
        self.assertEqual(first.data, b"held")
        child.interrupt()
        child.expect("interrupted, closed False", INTERRUPT_WAIT)
        # The answer to the interrupted request ends it, and lets the next go.
        server.reply(first, b"answer to held")
        second = held.get(timeout=30)
        self.assertEqual(second.data, b"next")
        server.reply(second, b"answer to next")
        child.expect("next: answer to next", 30)
        self.assertEqual(child.finish(30), 0, child.output())
        self.assertIn("closed True", child.output())
        self.assertNotIn("answer to held", child.output())

    def test_close_with_the_server_gone_is_interrupted_and_the_exit_does_not_wait(self):
        server = blockwire.Server(lambda msg: b"welcome")
        self.addCleanup(server.close)
        child = Child(self, r"""
client = blockwire.Client(b"me")
say("registered")
sys.stdin.readline()
try:
    client.close()
    say("closed while interrupted")
except KeyboardInterrupt:
    say("interrupted, closed", client.closed)
try:
    client.request(b"late")
except blockwire.Failure as e:
    say("request:", e.code.name)
say("exiting")
""", self.cli)
        child.expect("registered", 30)
        self.assertTrue(server.close())
        raw = self.silent_server()
        child.tell("go")
        self.await_datagram(raw)  # the unregistration is under way
        child.interrupt()
        child.expect("interrupted, closed True", INTERRUPT_WAIT)
        child.expect("request: FAILED", 10)
        # The unregistration goes on to its give-up time; the exit leaves it.
        self.assertEqual(child.finish(INTERRUPT_WAIT), 0, child.output())

    def test_server_close_waiting_for_a_handler_is_interrupted_and_goes_on(self):
        child = Child(self, r"""
entered, release = threading.Event(), threading.Event()

def handler(msg):
    if msg.data == b"echo hold":
        entered.set()
        release.wait(60)
    return b"hello" if msg.type == "R" else b"+" + msg.data[5:]

def interrupt_once_closing():
    for _ in range(1000):
        if server.closed:
            break
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)

server = blockwire.Server(handler)
say("ready")
entered.wait(60)
threading.Thread(target=interrupt_once_closing, daemon=True).start()
try:
    server.close()
    say("closed while interrupted")
except KeyboardInterrupt:
    say("interrupted, closed", server.closed)
release.set()
# The close goes on: the held message is answered, the library's side
# closes, and then a new server starts.
with blockwire.Server(handler):
    say("reopened")
say("done")
""", self.srv)
        child.expect("ready", 30)
        bwtest.write_net_ini(self.cli, self.base + 8, 2, self.base, block_timeout=3000)
        tool = {}

        def run_tool():
            tool["out"] = bwtest.run_client_tool(self.cli, "echo hold", timeout=60).stdout

        t = threading.Thread(target=run_tool)
        t.start()
        self.addCleanup(t.join, 70)
        child.expect("interrupted, closed True", INTERRUPT_WAIT)
        child.expect("reopened", 30)
        self.assertEqual(child.finish(30), 0, child.output())
        t.join(70)
        self.assertIn("< hold\n", tool["out"].decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
