"""What the Python tests share: the environment ctest passes in, scratch
directories with a Net.ini, and the host programs of tools/ as processes."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
HEADER = os.path.join(REPO, "include", "blockwire.h")

LIBRARY = os.environ.get("BLOCKWIRE_LIBRARY", "")
SERVER_TOOL = os.environ.get("BLOCKWIRE_SERVER_TOOL", "")
CLIENT_TOOL = os.environ.get("BLOCKWIRE_CLIENT_TOOL", "")


def base_port():
    """The first of the 16 ports port_lease holds for this test."""
    port = os.environ.get("BLOCKWIRE_TEST_PORT")
    if not port:
        raise unittest.SkipTest("needs BLOCKWIRE_TEST_PORT: run under tests/tools/port_lease")
    return int(port)


def need_tools():
    for path in (SERVER_TOOL, CLIENT_TOOL):
        if not (path and os.access(path, os.X_OK)):
            raise unittest.SkipTest(
                "needs BLOCKWIRE_SERVER_TOOL and BLOCKWIRE_CLIENT_TOOL (the tools' build)"
            )


def header_defines():
    """The #define NAME (value) lines of blockwire.h with integer values."""
    found = {}
    with open(HEADER) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "#define":
                try:
                    found[parts[1]] = int(parts[2].strip("()"))
                except ValueError:
                    pass
    return found


def write_net_ini(directory, local_port, sockets, server_port=None, block_timeout=None):
    """A Net.ini as the library reads it: key=value lines ending in CR LF."""
    lines = ["LocalHost=127.0.0.1", "LocalPort=%d" % local_port, "CountSockets=%d" % sockets]
    if server_port is not None:
        lines += ["ServerHost=127.0.0.1", "ServerPort=%d" % server_port]
    if block_timeout is not None:
        lines.append("BlockTimeout=%d" % block_timeout)
    with open(os.path.join(directory, "Net.ini"), "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in lines))


class ScratchDir:
    """A directory that goes with the test; the library reads Net.ini from
    the current directory, so the test stands in it while it runs."""

    def __init__(self, add_cleanup):
        """add_cleanup: a test's addCleanup, or a class's addClassCleanup."""
        self.path = tempfile.mkdtemp(prefix="blockwire-python-")
        add_cleanup(shutil.rmtree, self.path, True)

    def sub(self, name):
        p = os.path.join(self.path, name)
        os.makedirs(p, exist_ok=True)
        return p


def enter(case, directory):
    old = os.getcwd()
    os.chdir(directory)
    case.addCleanup(os.chdir, old)


def server_and_client_dirs(case, block_timeout):
    """Sets case.base, case.srv and case.cli: a server's directory (3 sockets
    from case.base) and a client's of it (2 sockets, the give-up time
    block_timeout), each with its Net.ini; the test stands in the server's."""
    case.base = base_port()
    scratch = ScratchDir(case.addCleanup)
    case.srv = scratch.sub("srv")
    case.cli = scratch.sub("cli")
    write_net_ini(case.srv, case.base, 3)
    write_net_ini(case.cli, case.base + 8, 2, case.base, block_timeout=block_timeout)
    enter(case, case.srv)


def run_client_tool(directory, *requests, timeout=60, extra=()):
    """blockwire-client with the Net.ini already in `directory`."""
    return subprocess.run(
        [CLIENT_TOOL, "--dir", directory, *extra, "--", *requests],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=timeout,
    )


class ServerTool:
    """blockwire-server as a process; stopped (SIGTERM, then SIGKILL) when
    the test ends."""

    def __init__(self, directory, port, root=None, sockets=3):
        self.out_path = os.path.join(directory, "server.out")
        args = [SERVER_TOOL, "--dir", directory, "--listen", "127.0.0.1:%d" % port]
        args += ["--sockets", str(sockets), "--workers", "2"]
        if root:
            args += ["--root", root]
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.output().startswith("ready") or "\nready" in self.output():
                return
            time.sleep(0.05)
        text = self.output()
        self.stop()
        raise AssertionError("blockwire-server did not start:\n" + text)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.kill()
        self.out.close()
