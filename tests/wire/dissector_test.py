#!/usr/bin/env python3
"""The Wireshark dissector (tools/wireshark/blockwire.lua) under tshark.

  dissector_test.py corpus LUA CORPUS_DIR
      The golden corpus as a pcap, decoded with -T fields: every field that
      the corpus files list (what the library's own readers find in each
      datagram) must come out with the same value, and no other; blocks of
      two packets are put together in either order, a missing packet leaves
      a note and no error; malformed datagrams made from the corpus are
      marked blockwire.malformed, and no datagram, cut anywhere, makes the
      script fail.

  dissector_test.py live LUA SERVER CLIENT
      Needs root (exit 77, a skip, without it) and BLOCKWIRE_TEST_PORT (run
      under port_lease): captures lo with dumpcap while blockwire-server and
      blockwire-client register, fetch a file of 10 KB and unregister, and
      checks that tshark shows the registration, the reassembled reply and
      the client's receipt reports on it.
"""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
# The corpus test's ports (tests/integration/wire_corpus_test.cpp).
SERVER_PORT = 2700
CLIENT_PORT = 2708

failures = []


def fail(text):
    failures.append(text)
    print("FAILED: " + text)


def read_corpus(directory):
    """The entries of the corpus, in file name order."""
    entries = []
    for name in sorted(n for n in os.listdir(directory) if n.endswith(".hex")):
        with open(os.path.join(directory, name)) as f:
            lines = f.read().splitlines()
        e = {"name": name[:-4], "about": "", "side": None, "fields": {}, "bytes": b""}
        hex_part = None
        for line in lines:
            if hex_part is not None:
                hex_part.append(line)
            elif line.startswith("# ") and not e["about"]:
                e["about"] = line[2:]
            elif line.startswith("from "):
                e["side"] = line[5:]
            elif line.startswith("field "):
                _, key, value = line.split(" ", 2)
                e["fields"][key] = value
            elif line == "hex":
                hex_part = []
        e["bytes"] = bytes.fromhex(" ".join(hex_part or []))
        if e["side"] not in ("client", "server") or not e["bytes"]:
            raise SystemExit(name + ": not a corpus file (from client|server, then hex)")
        entries.append(e)
    return entries


def ip_checksum(header):
    s = sum(struct.unpack("!10H", header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def write_pcap(path, datagrams):
    """datagrams: (source port, destination port, payload) on 127.0.0.1."""
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)]
    for n, (sport, dport, payload) in enumerate(datagrams):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n & 0xFFFF, 0, 64, 17,
                                   0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])))
        ip[10:12] = struct.pack("!H", ip_checksum(bytes(ip)))
        frame = b"\x00" * 12 + b"\x08\x00" + bytes(ip) + udp
        out.append(struct.pack("<IIII", 1700000000 + n, 0, len(frame), len(frame)) + frame)
    with open(path, "wb") as f:
        f.write(b"".join(out))


def from_side(side, payload):
    if side == "client":
        return (CLIENT_PORT, SERVER_PORT, payload)
    return (SERVER_PORT, CLIENT_PORT, payload)


def tshark(lua, pcap, args, timeout=120):
    cmd = ["tshark", "-n", "-X", "lua_script:" + lua, "-r", pcap] + args
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=timeout)
    if r.returncode != 0:
        fail("tshark exited %d: %s" % (r.returncode, r.stderr.strip()))
    # A Lua error is reported in the tree or on stderr; the dissector must
    # never raise one.
    marks = ("Lua Error", "Lua: Error", "not decoded:")
    for stream in (r.stdout, r.stderr):
        for line in stream.splitlines():
            if any(m in line for m in marks):
                fail("the dissector raised an error: " + line.strip())
                break
    return r.stdout


def fields_of(lua, pcap, names, extra=()):
    """One dict per frame: field name -> tshark's value ('' when absent)."""
    args = list(extra) + ["-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
                          "-E", "aggregator=,", "-E", "quote=n"]
    for n in names:
        args += ["-e", n]
    out = tshark(lua, pcap, args)
    rows = []
    for line in out.splitlines():
        values = line.split("\t")
        values += [""] * (len(names) - len(values))
        rows.append(dict(zip(names, values)))
    return rows


def u32(v):
    return struct.pack("<I", v)


def check_corpus(lua, corpus_dir, tmp):
    entries = read_corpus(corpus_dir)
    names = sorted({k for e in entries for k in e["fields"]})
    # The first packet of a block of two is, rightly, incomplete when seen.
    names += ["blockwire.malformed"]
    pcap = os.path.join(tmp, "corpus.pcap")
    write_pcap(pcap, [from_side(e["side"], e["bytes"]) for e in entries])
    rows = fields_of(lua, pcap, names)
    if len(rows) != len(entries):
        fail("tshark showed %d frames for %d corpus entries" % (len(rows), len(entries)))
    for e, row in zip(entries, rows):
        for n in names:
            want = e["fields"].get(n, "")
            if row[n] != want:
                fail("%s: %s is %r, the library reads %r" % (e["name"], n, row[n], want))
    by_name = {e["name"]: e for e in entries}
    return by_name


def check_reassembly(lua, corpus, tmp):
    """The two packets of a block in either order, and one alone."""
    names = ["blockwire.index", "blockwire.reassembled", "blockwire.msg.type",
             "blockwire.data.length", "blockwire.incomplete", "blockwire.reassembled_in",
             "blockwire.malformed"]
    p0, p1 = corpus["07-request-1008-packet-0"], corpus["08-request-1008-packet-1"]
    cases = [
        ("in order, packet 0 repeated after", [p0, p1, p0], ["", "1008", ""]),
        ("last packet first", [p1, p0], ["", "1008"]),
        ("packet 1 missing", [p0], [""]),
    ]
    for label, packets, reassembled in cases:
        pcap = os.path.join(tmp, "reassembly.pcap")
        write_pcap(pcap, [from_side(p["side"], p["bytes"]) for p in packets])
        rows = fields_of(lua, pcap, names, ["-2"])
        got = [r["blockwire.reassembled"] for r in rows]
        if got != reassembled:
            fail("reassembly, %s: reassembled lengths %r, expected %r" % (label, got, reassembled))
        for r in rows:
            if r["blockwire.malformed"]:
                fail("reassembly, %s: marked malformed: %s" % (label, r["blockwire.malformed"]))
            if r["blockwire.reassembled"] and (r["blockwire.msg.type"] != "'Q'" or
                                               r["blockwire.data.length"] != "1007"):
                fail("reassembly, %s: the block is not read as a request of 1007 bytes" % label)
            if not r["blockwire.reassembled"] and len(packets) == 1 and not r["blockwire.incomplete"]:
                fail("reassembly, %s: no note that the block is incomplete" % label)
        if len(packets) == 3 and rows[0]["blockwire.reassembled_in"] != "2":
            fail("reassembly: packet 0 does not name frame 2 as where its block was reassembled "
                 "(two-pass): %r" % rows[0]["blockwire.reassembled_in"])


def with_u32(d, at, v):
    return d[:at] + u32(v) + d[at + 4:]


def check_malformed(lua, corpus, tmp):
    reg = corpus["01-registration"]["bytes"]
    reg_reply = corpus["03-registration-reply"]["bytes"]
    req = corpus["05-request-1007"]["bytes"]
    runs = corpus["13-receipt-T-R-F"]["bytes"]
    progress = corpus["18-progress"]["bytes"]

    def receipt(payload):
        return with_u32(runs[:19], 12, len(payload)) + payload

    def q_block(payload):
        return with_u32(reg[:17], 12, len(payload)) + payload

    # (what, side, datagram, text the expert info must hold)
    cases = [
        ("one byte", "client", b"Q", "shorter than any header"),
        ("reply header cut at 18 bytes", "server", reg_reply[:18], "shorter than its header"),
        ("payload one byte short", "client", req[:-1], "payload of 1006 bytes"),
        ("index beyond the block", "client", with_u32(req, 8, 1), "beyond the block's 1 packets"),
        ("unknown kind", "client", req[:16] + b"X" + req[17:], "unknown kind X"),
        ("longer than 1024", "client", with_u32(req, 12, 1013) + bytes(6), "longer than 1024"),
        ("unknown receipt item", "server", receipt(b"T" + u32(3) + b"X" + u32(1)),
         "unknown receipt item X"),
        ("receipt item cut short", "server", receipt(b"R" + u32(1) + u32(2)[:2]), "cut short"),
        ("progress of one byte", "server", with_u32(progress[:19], 12, 1) + b"\x01",
         "holds 2 bytes"),
        ("empty request block", "client", q_block(b""), "no message type"),
        ("unknown message type", "client", q_block(b"Z"), "unknown message type Z"),
        ("registration shorter than 5", "client", q_block(b"R\x01"), "shorter than 5 bytes"),
        ("registration whose D runs past its end", "client",
         q_block(b"R" + u32(1000) + reg[22:]), "runs past the registration"),
        ("description without a port range", "client",
         q_block(b"R" + u32(13) + u32(9) + b"127.0.0.1"), "without a whole port range"),
        ("host text longer than the description", "client",
         q_block(b"R" + u32(7) + u32(50) + b"abc"), "runs past the description"),
    ]
    # A registration reply is known as one only after its registration.
    reply_cases = [
        ("registration reply shorter than 7", reg_reply[:19] + reg_reply[19:23],
         "shorter than 7 bytes"),
        ("registration reply whose digit disagrees", reg_reply[:-8] + b"0" + reg_reply[-7:],
         "disagrees with status"),
    ]
    datagrams, expect = [], []
    for what, side, d, text in cases:
        datagrams.append(from_side(side, d))
        expect.append((what, text))
    for what, d, text in reply_cases:
        d = with_u32(d[:19], 12, len(d) - 19) + d[19:]
        datagrams.append(from_side("client", reg))
        expect.append(None)
        datagrams.append(from_side("server", d))
        expect.append((what, text))
    pcap = os.path.join(tmp, "malformed.pcap")
    write_pcap(pcap, datagrams)
    rows = fields_of(lua, pcap, ["blockwire.malformed", "_ws.expert.message"])
    if len(rows) != len(datagrams):
        fail("malformed: %d frames shown for %d datagrams" % (len(rows), len(datagrams)))
    for want, row in zip(expect, rows):
        if want is None:
            continue
        what, text = want
        if not row["blockwire.malformed"] or text not in row["_ws.expert.message"]:
            fail("malformed, %s: expert info %r lacks %r" % (what, row["_ws.expert.message"], text))


def check_cuts(lua, corpus, tmp):
    """Every corpus datagram cut at many lengths, and bytes changed at
    random: decoded without an error of the script."""
    rng = random.Random(7)
    datagrams = []
    for e in corpus.values():
        d = e["bytes"]
        lengths = sorted(set(list(range(1, min(len(d), 80))) + [len(d) - 1] +
                             [rng.randrange(1, len(d)) for _ in range(8)]))
        for n in lengths:
            if n > 0:
                datagrams.append(from_side(e["side"], d[:n]))
        for _ in range(20):
            b = bytearray(d)
            for _ in range(rng.randrange(1, 6)):
                b[rng.randrange(len(b))] = rng.randrange(256)
            datagrams.append(from_side(e["side"], bytes(b)))
    pcap = os.path.join(tmp, "cuts.pcap")
    write_pcap(pcap, datagrams)
    out = tshark(lua, pcap, ["-V"], timeout=240)
    frames = out.count("\nFrame ") + out.startswith("Frame ")
    if frames != len(datagrams):
        fail("cuts: %d frames decoded of %d" % (frames, len(datagrams)))


def run_corpus(lua, corpus_dir):
    with tempfile.TemporaryDirectory(prefix="blockwire-dissector-") as tmp:
        corpus = check_corpus(lua, corpus_dir, tmp)
        check_reassembly(lua, corpus, tmp)
        check_malformed(lua, corpus, tmp)
        check_cuts(lua, corpus, tmp)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("dissector corpus test passed")
    return 0


def wait_for(pred, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_live(lua, server, client):
    if os.geteuid() != 0:
        print("SKIPPED: the live capture needs root (dumpcap on lo)")
        return SKIP
    base = int(os.environ["BLOCKWIRE_TEST_PORT"])
    last = base + 15
    with tempfile.TemporaryDirectory(prefix="blockwire-live-") as tmp:
        for d in ("srv", "cli", "root"):
            os.mkdir(os.path.join(tmp, d))
        body = random.Random(11).randbytes(10240)
        with open(os.path.join(tmp, "root", "ten.bin"), "wb") as f:
            f.write(body)
        pcap = os.path.join(tmp, "live.pcapng")
        cap_err = open(os.path.join(tmp, "dumpcap.err"), "w+")
        cap = subprocess.Popen(["timeout", "90", "dumpcap", "-q", "-i", "lo", "-f",
                                "udp portrange %d-%d" % (base, last), "-a", "duration:60",
                                "-c", "5000", "-w", pcap], stdout=subprocess.DEVNULL,
                               stderr=cap_err)
        srv_out = open(os.path.join(tmp, "server.out"), "w+")
        srv = None
        try:
            # The file appears when the capture is live.
            if not wait_for(lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0, 20):
                cap_err.seek(0)
                fail("dumpcap did not start: " + cap_err.read().strip())
                return 1
            time.sleep(0.5)
            srv = subprocess.Popen(["timeout", "120", server, "--dir", os.path.join(tmp, "srv"),
                                    "--root", os.path.join(tmp, "root"),
                                    "--listen", "127.0.0.1:%d" % base, "--sockets", "3"],
                                   stdout=srv_out, stderr=subprocess.STDOUT)

            def ready():
                srv_out.seek(0)
                return any(l.startswith("ready") for l in srv_out)
            if not wait_for(ready, 20):
                fail("the server did not start")
                return 1
            copy = os.path.join(tmp, "copy.bin")
            r = subprocess.run(["timeout", "120", client, "--dir", os.path.join(tmp, "cli"),
                                "--listen", "127.0.0.1:%d" % (base + 8), "--sockets", "2",
                                "--server", "127.0.0.1:%d" % base, "get ten.bin", "--out", copy],
                               capture_output=True, text=True)
            if r.returncode != 0:
                fail("client exited %d: %s" % (r.returncode, r.stdout + r.stderr))
            with open(copy, "rb") as f:
                if f.read() != body:
                    fail("the fetched file differs from the served one")
            # The last receipts and the unregistration are on the wire by now.
            time.sleep(1)
        finally:
            if srv:
                stop(srv)
            stop(cap, signal.SIGINT)
        names = ["frame.number", "blockwire.kind", "blockwire.msg.type", "blockwire.reply.answers",
                 "blockwire.reply.status", "blockwire.reassembled", "blockwire.data.length",
                 "blockwire.runs.item", "blockwire.ref", "blockwire.block", "blockwire.malformed"]
        ports = ["-o", "blockwire.ports:%d-%d" % (base, last)]
        rows = fields_of(lua, pcap, names, ports)
        summary = tshark(lua, pcap, ports)
    print("captured %d frames" % len(rows))
    kinds = [r["blockwire.kind"] for r in rows]
    if not rows or any(not k for k in kinds):
        fail("frames not decoded as blockwire: %r" % [r["frame.number"] for r in rows
                                                      if not r["blockwire.kind"]])
    for r in rows:
        if r["blockwire.malformed"]:
            fail("frame %s marked malformed: %s" % (r["frame.number"], r["blockwire.malformed"]))
    if not any(r["blockwire.msg.type"] == "'R'" for r in rows):
        fail("no registration shown")
    if not any(r["blockwire.reply.answers"] == "registration" and r["blockwire.reply.status"] == "'O'"
               for r in rows):
        fail("no accepted registration reply shown")
    # blockwire-server's answer is its one mark byte and the file.
    answer = str(len(body) + 1)
    replies = [r for r in rows if r["blockwire.kind"] == "'A'" and
               r["blockwire.reassembled"] == answer and
               r["blockwire.reply.answers"] == "request" and r["blockwire.data.length"] == answer]
    if not replies:
        fail("no reassembled reply of %s bytes shown" % answer)
    else:
        block = replies[0]["blockwire.block"]
        items = ",".join(r["blockwire.runs.item"] for r in rows
                         if r["blockwire.kind"] == "'N'" and r["blockwire.ref"] == block)
        # Eleven packets: a report after five, after ten, and the complete one.
        if "'T'" not in items or "'O'" not in items:
            fail("receipt reports on the reply (block %s): items %r, expected 'T' runs and 'O'"
                 % (block, items))
    if not any(r["blockwire.msg.type"] == "'U'" for r in rows):
        fail("no unregistration shown")
    if failures:
        print(summary)
        print("%d check(s) failed" % len(failures))
        return 1
    print("dissector live test passed")
    return 0


def main(argv):
    for tool in ("tshark",) + (("dumpcap",) if argv[1:2] == ["live"] else ()):
        if not shutil.which(tool):
            print("FAILED: %s is not installed (Debian package tshark; scripts/lib/deps.sh installs "
                  "it with the group netns)" % tool)
            return 1
    if len(argv) == 4 and argv[1] == "corpus":
        return run_corpus(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "live":
        return run_live(argv[2], argv[3], argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
