"""Finding and loading the native library, and the C declarations.

Everything that knows about ctypes lives here; the rest of the package calls
the functions of `Native` with Python values.
"""

import ctypes
import ctypes.util
import logging
import os
import struct
import sys
import threading

# 32-bit Windows builds use stdcall for every export and for the callback;
# everywhere else (including 64-bit Windows, which has one convention) it is
# the platform's C convention.
_STDCALL = sys.platform == "win32" and struct.calcsize("P") == 4
if _STDCALL:
    _FUNCTYPE = ctypes.WINFUNCTYPE
    _DLL = ctypes.WinDLL
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    _DLL = ctypes.CDLL

if sys.platform == "win32":
    _FILE_NAMES = ("blockwire.dll",)
elif sys.platform == "darwin":
    _FILE_NAMES = ("libblockwire.dylib",)
else:
    _FILE_NAMES = ("libblockwire.so", "libblockwire.so.0")

ENV_VAR = "BLOCKWIRE_LIBRARY"

log = logging.getLogger("blockwire")


class LibraryError(OSError):
    """The native library could not be found or is not a blockwire library."""


class TNetResult(ctypes.Structure):
    # Data stays a plain address: it goes back to FreeMem_DK untouched.
    _fields_ = [
        ("Data", ctypes.c_void_p),
        ("Size", ctypes.c_uint32),
        ("Status", ctypes.c_int32),
    ]


STATS_FIELDS = (
    "datagrams_sent",
    "bytes_sent",
    "datagrams_received",
    "bytes_received",
    "packets_resent",
    "receipts_sent",
    "receipts_received",
    "progress_sent",
    "progress_received",
    "sends_timed_out",
    "assemblies_timed_out",
    "dropped_malformed",
    "dropped_sender",
    "dropped_unknown_peer",
    "dropped_bad_index",
    "dropped_over_bound",
    "send_queue",
    "receive_queue",
    "assembly_queue",
    "peers",
    "first_port",
    "port_count",
    "last_port",
)


class Stats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in STATS_FIELDS]


# data, size, peer id, block number, type ('R' or 'Q').
SERVER_CALLBACK = _FUNCTYPE(
    ctypes.c_int32,
    ctypes.c_void_p,
    ctypes.c_uint32,
    ctypes.c_uint32,
    ctypes.c_uint32,
    ctypes.c_uint32,
)

_RECORD_PP = ctypes.POINTER(ctypes.POINTER(TNetResult))

# name: (result type, argument types); the seven exports and the version.
_REQUIRED = {
    "InitNetServerM": (ctypes.c_int32, [SERVER_CALLBACK]),
    "SendFromServer": (
        ctypes.c_int32,
        [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32],
    ),
    "CloseNetServerM": (ctypes.c_int32, []),
    "WaitInitNetClient": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_uint32, _RECORD_PP]),
    "WaitSendToServer": (None, [ctypes.c_char_p, ctypes.c_uint32, _RECORD_PP]),
    "WaitCloseNetClient": (ctypes.c_int32, []),
    "FreeMem_DK": (ctypes.c_int32, [ctypes.c_void_p]),
    "blockwire_version": (ctypes.c_int32, []),
}
# Newer than the seven: a library without them still serves.
_OPTIONAL = {
    "blockwire_stats": (ctypes.c_int32, [ctypes.POINTER(Stats), ctypes.c_size_t]),
}


def _candidates():
    """(description, path or name) in the order they are tried."""
    explicit = os.environ.get(ENV_VAR)
    if explicit:
        # When the user names a file, nothing else is tried: a silent fallback
        # would hide a wrong path.
        return [(ENV_VAR, explicit)]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [("next to the package", os.path.join(here, n)) for n in _FILE_NAMES]
    found = [(how, p) for how, p in found if os.path.exists(p)]
    system = ctypes.util.find_library("blockwire")
    if system:
        found.append(("the system's loader", system))
    found.extend(("the system's loader", n) for n in _FILE_NAMES)
    return found


class Native:
    """The loaded library with its functions declared."""

    def __init__(self, dll, path):
        self.path = path
        missing = [n for n in _REQUIRED if not hasattr(dll, n)]
        if missing:
            raise LibraryError(
                "%s is not a blockwire library: it lacks %s" % (path, ", ".join(missing))
            )
        for name, (restype, argtypes) in _REQUIRED.items():
            self._declare(dll, name, restype, argtypes)
        for name, (restype, argtypes) in _OPTIONAL.items():
            if hasattr(dll, name):
                self._declare(dll, name, restype, argtypes)
            else:
                setattr(self, name, None)

    def _declare(self, dll, name, restype, argtypes):
        fn = getattr(dll, name)
        fn.restype = restype
        fn.argtypes = argtypes
        setattr(self, name, fn)

    def exchange(self, fn, data):
        """WaitInitNetClient or WaitSendToServer with `data`: (Status, bytes).

        The record starts with Status -1, as a call that cannot run leaves it,
        and its Data is released here whatever the Status says.
        """
        rec = TNetResult(None, 0, -1)
        ptr = ctypes.pointer(rec)
        fn(data, len(data), ctypes.byref(ptr))
        answer = b""
        if rec.Data:
            try:
                answer = ctypes.string_at(rec.Data, rec.Size)
            finally:
                self.FreeMem_DK(rec.Data)
        return rec.Status, answer

    def stats(self):
        if self.blockwire_stats is None:
            raise LibraryError(
                "%s has no blockwire_stats: the counters need a newer blockwire library"
                % self.path
            )
        out = Stats()
        copied = self.blockwire_stats(ctypes.byref(out), ctypes.sizeof(out))
        if copied < 0:
            raise LibraryError("blockwire_stats failed (%d)" % copied)
        # An older library fills only the fields it knows.
        return {
            name: getattr(out, name)
            for name in STATS_FIELDS
            if getattr(Stats, name).offset + 8 <= copied
        }


def as_bytes(data, what):
    """data as bytes for the library; text must be encoded by the caller."""
    if isinstance(data, bytes):
        return data
    if isinstance(data, str):
        raise TypeError("%s must be bytes, not str (encode it first)" % what)
    return bytes(memoryview(data))


_lock = threading.Lock()
_native = None


def native():
    """The library, loaded on first use."""
    global _native
    with _lock:
        if _native is None:
            _native = _load()
        return _native


def _load():
    tried = []
    for how, where in _candidates():
        try:
            dll = _DLL(where)
        except OSError as e:
            tried.append("%s (%s): %s" % (where, how, e))
            continue
        return Native(dll, where)
    raise LibraryError(
        "cannot load the blockwire library; set %s to its path. Tried:\n  %s"
        % (ENV_VAR, "\n  ".join(tried))
    )


# The library keeps one side per process: a server or a client, never both,
# never two. A second one would not fail cleanly inside the library (a second
# registration shuts the running client down), so it is refused here.
_side_lock = threading.Lock()
_side = None


class SideToken:
    """Holds the process's one side for a Server or a Client (not the object
    itself, so that an object nobody uses any more can still be collected)."""

    def __init__(self, kind):
        self.kind = kind
        # Set when the side is on its way out (a close under way, an
        # interrupted registration being undone): a new side waits for it.
        self.closing = False
        # The side's own threads, which its close may wait for.
        self.threads = ()
        self.released = threading.Event()


def claim_side(kind):
    global _side
    token = SideToken(kind)
    while True:
        # Nothing is allocated under the lock: a collection there could run a
        # finalizer that gives a side back, which takes the lock too.
        with _side_lock:
            held = _side
            if held is None:
                _side = token
                return token
            closing = held.closing
        if not closing or threading.current_thread() in held.threads:
            raise RuntimeError(
                "a blockwire %s is already open in this process; the library runs one "
                "side per process (one Server or one Client): close it first" % held.kind
            )
        wait_event(held.released)


def release_side(token):
    global _side
    with _side_lock:
        if _side is token:
            _side = None
    token.released.set()


# A wait on the main thread wakes this often, so that a KeyboardInterrupt
# (Ctrl-C) is raised at once there; where a lock's wait cannot be
# interrupted by a signal (Windows), it would come only when the wait ends.
_SLICE = 0.05


def on_main_thread():
    return threading.get_ident() == threading.main_thread().ident


def on_foreign_thread():
    """True on a thread that Python did not start: the library's delivery
    thread, which runs Python code only inside the server's callback.

    threading's table is read directly: threading.current_thread() would
    register the thread there under threading's own lock, and a collection
    can run this in the middle of such a registration."""
    try:
        t = threading._active.get(threading.get_ident())
        return t is None or isinstance(t, threading._DummyThread)
    except AttributeError:  # an interpreter without them: nothing to tell by
        return False


def wait_event(event):
    """event.wait() that Ctrl-C ends at once on the main thread."""
    if on_main_thread():
        while not event.wait(_SLICE):
            pass
    else:
        event.wait()


def wait_condition(cond):
    """cond.wait() (cond held) that Ctrl-C ends at once on the main thread;
    it may return early, so callers test their predicate again."""
    cond.wait(_SLICE if on_main_thread() else None)


class Call:
    """fn(), a call into the library that blocks, made so that the main
    thread stays responsive to Ctrl-C.

    Off the main thread, run() just calls fn(). On it, fn runs on a thread
    of its own while the main thread waits in short slices; a
    KeyboardInterrupt (or any exception) raised while it waits leaves the
    call: run() raises at once and sets `left`, and fn goes on to its end in
    the background (the library cannot stop a call half-way). Then
    on_left(ok, value) runs there, with fn's result (ok) or exception, to
    finish what the caller no longer will. Cleanup that is due either way
    belongs in fn itself.

    daemon: whether the interpreter's exit may leave fn running. A call
    after which the library may still call into Python (a server's close)
    must not be left.
    """

    def __init__(self, fn, on_left=None, daemon=True, name="blockwire-call"):
        self.fn = fn
        self.on_left = on_left
        self.daemon = daemon
        self.name = name
        self.left = False
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._outcome = None

    def run(self):
        if not on_main_thread():
            return self.fn()
        thread = threading.Thread(target=self._body, name=self.name, daemon=self.daemon)
        try:
            thread.start()
        except RuntimeError:  # no new threads (the interpreter is exiting)
            return self.fn()
        except BaseException:  # Ctrl-C while the thread starts
            self._leave()
            raise
        try:
            while not self._done.wait(_SLICE):
                pass
        except BaseException:
            self._leave()
            raise
        (ok, value), self._outcome = self._outcome, None
        if ok:
            return value
        raise value

    def _body(self):
        try:
            outcome = (True, self.fn())
        except BaseException as e:
            outcome = (False, e)
        with self._lock:
            self._outcome = outcome
            self._done.set()
            left = self.left
        if left:
            self._finish()

    def _leave(self):
        with self._lock:
            self.left = True
            ended = self._done.is_set()
        if ended:
            # fn ended just as the caller left; what it leaves to do may
            # block, and Ctrl-C must not wait for it.
            threading.Thread(target=self._finish, name=self.name, daemon=self.daemon).start()

    def _finish(self):
        ok, value = self._outcome
        self._outcome = None
        try:
            if self.on_left is not None:
                self.on_left(ok, value)
            elif not ok:
                raise value
        except BaseException:
            log.exception("blockwire: %s, left by its caller, failed", self.name)
