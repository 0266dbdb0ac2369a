#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Each seed is a small well-formed case in the target's input format, so that
the fuzzer starts from inputs that reach deep into the code; the formats are
described at the top of each target's source. The datagram seeds named wire_*
are the golden wire corpus (tests/wire/), the datagrams the library itself
sends. Run it again after changing a format or rewriting that corpus:
python3 tests/fuzz/make_seeds.py
With --check it writes nothing and fails when a committed seed differs from
what it would write.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WIRE = os.path.join(HERE, "..", "wire")

seeds = {}


def write(target, name, data):
    seeds[(target, name)] = data


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def pattern(n, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray()
    for _ in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out.append(x & 0xFF)
    return bytes(out)


def description(host=b"127.0.0.1", ranges=((1200, 3),)):
    d = u32(len(host)) + host
    for first, count in ranges:
        d += u16(first) + bytes([count])
    return d


# fuzz_run_list: u16 count, one status bit per packet, the report.
def run_list():
    def case(count, bits, report):
        nbytes = (count + 7) // 8
        b = bytearray(nbytes)
        for i in bits:
            b[i // 8] |= 1 << (i % 8)
        return u16(count) + bytes(b) + report

    write("fuzz_run_list", "t_f", case(5, [0, 1, 3, 4], b"T" + u32(1) + b"F" + u32(3)))
    write("fuzz_run_list", "r_f", case(5, [1, 2, 4], b"R" + u32(1) + u32(2) + b"F" + u32(4)))
    write("fuzz_run_list", "complete", case(5, range(5), b"O"))
    write("fuzz_run_list", "beyond",
          case(300, range(0, 300, 2), b"R" + u32(250) + u32(1000) + b"T" + u32(7) + b"X"))
    write("fuzz_run_list", "cut", case(64, range(10, 40), b"F" + u32(12) + b"R" + u32(1)))


# fuzz_store_packet: per block a kind selector (Q A N R), a size selector
# (bit 0: large, u32; else u16) and the size; then packets: flags (bits
# 0-1 == 3: a kind byte follows; bit 2: u32 index, else u8; bit 3: index
# modulo the count; bit 4: a u16 length follows, else the exact share) and
# the payload.
def store_packet():
    def block(kind_sel, size, large=False):
        return bytes([kind_sel, 1 if large else 0]) + (u32(size) if large else u16(size))

    def packet(index, payload, flags=0, kind=None, length=None):
        out = bytes([flags])
        if flags & 3 == 3:
            out += kind
        out += u32(index) if flags & 4 else bytes([index])
        if flags & 16:
            out += u16(length)
        return out + payload

    data = pattern(2500, 1)
    q = [data[i:i + 1007] for i in range(0, 2500, 1007)]
    seed = block(0, 2500) + packet(2, q[2]) + packet(0, q[0]) + packet(0, q[0]) + packet(1, q[1])
    seed += block(1, 0) + packet(0, b"")
    write("fuzz_store_packet", "request_3", seed)

    data = pattern(1006, 2)
    seed = block(2, 1006)
    seed += packet(0, data[:1000], flags=16, length=1000)      # short: rejected
    seed += packet(0, data[:1005], flags=3, kind=b"Q")         # other kind
    seed += packet(0xFFFFFFFF, b"", flags=4)                   # far beyond
    seed += packet(1, data[1005:]) + packet(0, data[:1005])
    write("fuzz_store_packet", "receipt_2", seed)

    seed = block(1, 1 << 18, large=True)
    for i in (0, 260, 100, 100):
        seed += packet(i, pattern(844 if i == 260 else 1005, i), flags=4 | 8)
    write("fuzz_store_packet", "large", seed)


# fuzz_messages: any bytes; each reader reads all of them.
def messages():
    desc = description(b"127.0.0.1", ((1200, 3), (1300, 1)))
    write("fuzz_messages", "registration_body", u32(len(desc)) + desc + b"hello")
    write("fuzz_messages", "registration_reply",
          b"O" + u16(7) + u32(len(desc)) + desc + b"1" + b"welcome")
    write("fuzz_messages", "description", desc)
    write("fuzz_messages", "net_ini",
          b"LocalHost=127.0.0.1\r\nLocalPort=1200\r\nCountSockets=3\r\n"
          b"ServerHost=127.0.0.1\r\nServerPort=1300\r\nlPack=1\nlList=1\r\n")
    write("fuzz_messages", "ini_line", b"LocalPort=2000")


# fuzz_datagram: datagrams, each a u16 (length - 1) and its bytes.
def header(block, peer, index, size, kind, ref=None):
    h = u32(0) + u16(block) + u16(peer) + u32(index) + u32(size) + kind
    if kind != b"Q":
        h += u16(ref or 0)
    return h


def datagrams(*ds):
    return b"".join(u16(len(d) - 1) + d for d in ds)


def wire_corpus():
    """name -> datagram bytes of every file of tests/wire/."""
    out = {}
    for name in sorted(n for n in os.listdir(WIRE) if n.endswith(".hex")):
        with open(os.path.join(WIRE, name)) as f:
            text = f.read()
        out[name[:-4]] = bytes.fromhex(text.split("\nhex\n", 1)[1])
    return out


# The corpus's registered client has id 2; the harness's sender is 7.
WIRE_CLIENT_ID = 2


def as_harness_client(d):
    if d[6:8] == u16(WIRE_CLIENT_ID):
        d = d[:6] + u16(7) + d[8:]
    return d


def datagram():
    # What a client sends a server, exchange by exchange, from the corpus.
    wire = wire_corpus()

    def from_wire(seed, *names):
        write("fuzz_datagram", seed, datagrams(*(as_harness_client(wire[n]) for n in names)))

    from_wire("wire_registration", "01-registration", "04-registration-reply-receipt")
    from_wire("wire_requests", "05-request-1007", "07-request-1008-packet-0",
              "08-request-1008-packet-1", "17-wrap-reply-receipt")
    from_wire("wire_request_reversed", "08-request-1008-packet-1", "07-request-1008-packet-0")
    from_wire("wire_wrap", "14-wrap-request", "17-wrap-reply-receipt")
    from_wire("wire_unregistration", "19-unregistration")
    # The server's receipt reports and answers, as if a client sent them.
    from_wire("wire_reports", "11-receipt-T", "12-receipt-R-F", "13-receipt-T-R-F",
              "02-registration-receipt", "18-progress")
    from_wire("wire_answers", "03-registration-reply", "06-reply-1005", "09-reply-1006-packet-0",
              "10-reply-1006-packet-1", "20-unregistration-reply")

    # Shapes the corpus lacks: a registration of two packets from a sender
    # not yet known, and strangers.
    reg2 = b"R" + pattern(1499, 4)
    parts = [reg2[:1007], reg2[1007:]]
    write("fuzz_datagram", "provisional_2",
          datagrams(*(header(0, 0, i, 1500, b"Q") + p for i, p in enumerate(parts))))

    write("fuzz_datagram", "strangers",
          datagrams(header(2, 9, 0, 3, b"Q") + b"Qno", header(2, 10, 0, 3, b"Q") + b"Qno",
                    header(2, 8, 0, 4, b"Q") + b"Qyes", b"\x00\x01\x02\x03\x04"))


def main(argv):
    run_list()
    store_packet()
    messages()
    datagram()
    check = argv[1:] == ["--check"]
    differ = []
    for (target, name), data in sorted(seeds.items()):
        path = os.path.join(HERE, "corpus", target, name)
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                differ.append(os.path.relpath(path, HERE))
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if differ:
        print("fuzz seeds out of date (run python3 tests/fuzz/make_seeds.py): " + ", ".join(differ))
        return 1
    if check:
        print("%d fuzz seeds up to date" % len(seeds))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
