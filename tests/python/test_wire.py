"""A blockwire.Server answers the golden wire corpus (tests/wire/) as the
corpus says: a raw UDP peer sends the corpus's client datagrams, the handler
must see exactly the message they carry, and what the server sends back must
be the corpus's server datagrams, byte for byte.

Two things differ from the run that made the corpus, and only those are
changed: the ports (the corpus's server and client ports are replaced by
this test's, where the endpoint descriptions name them) and the server's own
block numbers (the corpus pins them step by step, a live server counts on).
Skipped when the corpus is not there.
"""

import os
import select
import socket
import struct
import time
import unittest

import blockwire

import bwtest

CORPUS = os.environ.get("BLOCKWIRE_CORPUS_DIR", os.path.join(bwtest.REPO, "tests", "wire"))
HEADER_Q = 17  # a request's header; every other kind adds RefBlockNo
HEADER = 19


class Entry:
    def __init__(self, path):
        self.name = os.path.basename(path)
        self.fields = {}
        hex_lines = []
        in_hex = False
        with open(path) as f:
            for line in f:
                line = line.strip()
                if in_hex:
                    hex_lines.append(line)
                elif line.startswith("from "):
                    self.side = line[5:]
                elif line.startswith("field "):
                    _, key, value = line.split(" ", 2)
                    self.fields[key] = value
                elif line == "hex":
                    in_hex = True
        self.data = bytes.fromhex(" ".join(hex_lines))


def load(name):
    path = os.path.join(CORPUS, name + ".hex")
    if not os.path.exists(path):
        raise unittest.SkipTest("no %s in the wire corpus %s" % (name, CORPUS))
    return Entry(path)


def with_port(datagram, desc_at, port):
    """The datagram with the port of the endpoint description at desc_at
    (u32 host length, host, u16 port, u8 count) replaced."""
    host_len = struct.unpack_from("<I", datagram, desc_at)[0]
    at = desc_at + 4 + host_len
    return datagram[:at] + struct.pack("<H", port) + datagram[at + 2 :]


def without_block_no(datagram):
    return datagram[:4] + b"\0\0" + datagram[6:]


class WireCorpusTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(CORPUS):
            self.skipTest("no wire corpus at %s" % CORPUS)
        self.base = bwtest.base_port()
        self.srv = bwtest.ScratchDir(self.addCleanup).path
        bwtest.write_net_ini(self.srv, self.base, 3)
        bwtest.enter(self, self.srv)
        # The raw client: the two ports its registration describes.
        self.socks = []
        for port in (self.base + 8, self.base + 9):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", port))
            self.addCleanup(s.close)
            self.socks.append(s)

    def send(self, datagram):
        self.socks[0].sendto(datagram, ("127.0.0.1", self.base))

    def receive(self, kind, ref=None, seconds=10):
        """The next datagram of `kind` (answering block `ref`) from the
        server; others (re-sends, progress) are passed over."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select(self.socks, [], [], max(0, deadline - time.monotonic()))
            for s in ready:
                d, _ = s.recvfrom(2048)
                if len(d) > HEADER_Q - 1 and d[16:17] == kind:
                    if ref is None or struct.unpack_from("<H", d, 17)[0] == ref:
                        return d
        self.fail("no %r datagram from the server within %d s" % (kind, seconds))

    def assertSameDatagram(self, got, entry, server_desc_at=None):
        want = entry.data
        if server_desc_at is not None:
            want = with_port(want, server_desc_at, self.base)
        self.assertEqual(
            without_block_no(got).hex(" "), without_block_no(want).hex(" "), entry.name
        )

    def test_the_server_answers_the_corpus_as_it_says(self):
        reg = load("01-registration")
        reg_receipt = load("02-registration-receipt")
        reg_reply = load("03-registration-reply")
        request = load("05-request-1007")
        reply = load("06-reply-1005")
        unreg = load("19-unregistration")
        unreg_reply = load("20-unregistration-reply")

        # The registration's answer and the reply's data, as the corpus has
        # them: after the reply's status, client id, description and digit.
        d = struct.unpack_from("<I", reg_reply.data, HEADER + 3)[0]
        reg_answer = reg_reply.data[HEADER + 7 + d + 1 :]
        reply_data = reply.data[HEADER:]
        self.assertEqual(len(reg_answer), int(reg_reply.fields["blockwire.data.length"]))
        seen = []

        def handler(msg):
            seen.append(msg)
            return reg_answer if msg.type == "R" else reply_data

        with blockwire.Server(handler):
            self.send(with_port(reg.data, HEADER_Q + 5, self.base + 8))
            self.assertSameDatagram(self.receive(b"N"), reg_receipt)
            got = self.receive(b"A")
            self.assertSameDatagram(got, reg_reply, server_desc_at=HEADER + 7)
            # The client's receipt of the reply names the block the server
            # really used.
            receipt = load("04-registration-reply-receipt").data
            self.send(receipt[:17] + got[4:6] + receipt[19:])

            self.send(request.data)
            request_block = struct.unpack_from("<H", request.data, 4)[0]
            self.assertSameDatagram(self.receive(b"A", ref=request_block), reply)

            self.send(unreg.data)
            unreg_block = struct.unpack_from("<H", unreg.data, 4)[0]
            self.assertSameDatagram(self.receive(b"A", ref=unreg_block), unreg_reply)

        # What the handler saw is what the datagrams carried, and nothing of
        # the unregistration, which the library answers itself.
        self.assertEqual([m.type for m in seen], ["R", "Q"])
        reg_data_len = int(reg.fields["blockwire.data.length"])
        self.assertEqual(seen[0].data, reg.data[-reg_data_len:])
        self.assertEqual(seen[1].data, request.data[HEADER_Q + 1 :])
        self.assertEqual(seen[1].peer_id, int(reg_reply.fields["blockwire.reply.client"]))
        self.assertEqual(seen[1].block_no, request_block)


if __name__ == "__main__":
    unittest.main()
