"""blockwire.Client against blockwire-server, the host program of tools/.

Port layout in the leased block of 16: the tool server on base (3 sockets),
this process's client on base + 8 (2 sockets), a server that is killed on
base + 4, and base + 12 where nothing listens.
"""

import os
import threading
import time
import unittest

import blockwire
from blockwire import Errc, Failure

import bwtest

# BlockTimeout: a client whose server is silent gives up after a second.
TIMEOUT_MS = 1000


def setUpModule():
    bwtest.need_tools()


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = bwtest.base_port()
        cls.scratch = bwtest.ScratchDir(cls.addClassCleanup)
        cls.root = cls.scratch.sub("root")
        cls.big = os.urandom(100 * 1024)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.server = bwtest.ServerTool(cls.scratch.sub("srv"), cls.base, root=cls.root)
        cls.addClassCleanup(cls.server.stop)

    def client_dir(self, server_port=None):
        """A directory with the client's Net.ini, which the test stands in."""
        d = bwtest.ScratchDir(self.addCleanup)
        cli = d.sub("cli")
        bwtest.write_net_ini(
            cli, self.base + 8, 2, server_port or self.base, block_timeout=TIMEOUT_MS
        )
        bwtest.enter(self, cli)
        return cli

    def test_registration_echo_and_multi_packet_data(self):
        self.client_dir()
        binary = bytes(range(256)) * 20  # NULs and every byte value, 5 packets
        cases = [
            (b"echo hello", b"+hello"),
            (b"echo", b"+"),
            (b"echo " + binary, b"+" + binary),
            (b"get big.bin", b"+" + self.big),
        ]
        with blockwire.Client(b"py-client") as client:
            self.assertEqual(client.registration_reply, b"+welcome")
            for request, answer in cases:
                with self.subTest(request=request[:16]):
                    self.assertEqual(client.request(request), answer)
            # A request of the tools' format that the server refuses: an
            # answer all the same, marked as an error.
            missing = client.request(b"get missing.bin")
            self.assertTrue(missing.startswith(b"-"), missing)
        out = self.server.output()
        self.assertIn('"py-client" -> accepted', out)
        self.assertIn('"get big.bin" -> ', out)

    def test_close_twice_context_manager_and_a_new_client(self):
        self.client_dir()
        with blockwire.Client() as client:
            self.assertFalse(client.closed)
            self.assertEqual(client.request(b"echo one"), b"+one")
        self.assertTrue(client.closed)
        self.assertTrue(client.close())  # the first close's result, again
        with self.assertRaises(Failure) as e:
            client.request(b"echo late")
        self.assertEqual(e.exception.code, Errc.FAILED)
        # The side is free again: the process registers anew.
        again = blockwire.Client(b"again")
        try:
            self.assertEqual(again.request(b"echo two"), b"+two")
        finally:
            self.assertTrue(again.close())

    def test_a_second_client_is_refused_and_the_first_keeps_working(self):
        self.client_dir()
        with blockwire.Client() as client:
            with self.assertRaisesRegex(RuntimeError, "one side per process"):
                blockwire.Client()
            with self.assertRaisesRegex(RuntimeError, "already open"):
                blockwire.Server(lambda m: b"")
            self.assertEqual(client.request(b"echo still"), b"+still")

    def test_threads_take_turns_and_each_gets_its_own_answer(self):
        self.client_dir()
        wrong = []
        with blockwire.Client() as client:

            def worker(n):
                for i in range(5):
                    word = b"t%d-%d" % (n, i)
                    answer = client.request(b"echo " + word)
                    if answer != b"+" + word:
                        wrong.append((word, answer))

            threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertFalse(any(t.is_alive() for t in threads), "a request never returned")
        self.assertEqual(wrong, [])

    def test_stats_move_with_the_exchanges(self):
        self.client_dir()
        before = blockwire.stats()
        self.assertEqual(set(before), set(blockwire.STATS_FIELDS))
        with blockwire.Client() as client:
            self.assertEqual(client.request(b"get big.bin"), b"+" + self.big)
            now = blockwire.stats()
            self.assertEqual(
                (now["first_port"], now["port_count"], now["last_port"]),
                (self.base + 8, 2, self.base + 9),
            )
            self.assertGreaterEqual(now["peers"], 1)
        after = blockwire.stats()
        for field in ("datagrams_sent", "datagrams_received", "receipts_sent"):
            self.assertGreater(after[field], before[field], field)
        self.assertGreaterEqual(after["bytes_received"] - before["bytes_received"], len(self.big))
        self.assertEqual((after["first_port"], after["port_count"]), (0, 0))

    def test_registration_with_no_server_answering(self):
        self.client_dir(server_port=self.base + 12)
        start = time.monotonic()
        with self.assertRaises(Failure) as e:
            blockwire.Client(b"nobody there")
        self.assertEqual(e.exception.code, Errc.UNACKNOWLEDGED)
        self.assertIsInstance(e.exception.code, Errc)
        self.assertLess(time.monotonic() - start, 30)
        # The failed registration gave the side back.
        self.client_dir()
        with blockwire.Client() as client:
            self.assertEqual(client.request(b"echo back"), b"+back")

    def test_request_to_a_server_that_died(self):
        dying = bwtest.ServerTool(bwtest.ScratchDir(self.addCleanup).sub("dying"), self.base + 4)
        self.addCleanup(dying.stop)
        self.client_dir(server_port=self.base + 4)
        client = blockwire.Client()
        try:
            self.assertEqual(client.request(b"echo alive"), b"+alive")
            dying.kill()
            with self.assertRaises(Failure) as e:
                client.request(b"echo anyone")
            self.assertIn(e.exception.code, (Errc.UNACKNOWLEDGED, Errc.UNANSWERED))
        finally:
            # Nobody confirms the unregistration; the side shuts down anyway.
            self.assertFalse(client.close())
        self.assertTrue(client.closed)

    def test_without_net_ini(self):
        bwtest.enter(self, bwtest.ScratchDir(self.addCleanup).path)
        with self.assertRaises(Failure) as e:
            blockwire.Client()
        self.assertEqual(e.exception.code, Errc.FAILED)
        self.assertIn("Net.ini", str(e.exception))


if __name__ == "__main__":
    unittest.main()
