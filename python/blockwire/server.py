"""The server side: messages from clients, answered from worker threads."""

import ctypes
import logging
import os
import queue
import threading
import weakref

from . import _native
from ._native import as_bytes as _as_bytes
from .errors import Errc, Failure

log = logging.getLogger("blockwire")

REGISTRATION = "R"
REQUEST = "Q"


class Message:
    """A registration ('R') or request ('Q') of a client.

    (peer_id, block_no) name the message: an answer goes back under them.
    A registration comes under a provisional peer id; the client's requests
    come under the id its registration answer gave it.
    """

    __slots__ = ("peer_id", "block_no", "type", "data")

    def __init__(self, peer_id, block_no, type, data):
        self.peer_id = peer_id
        self.block_no = block_no
        self.type = type
        self.data = data

    def __repr__(self):
        return "Message(peer_id=%d, block_no=%d, type=%r, %d bytes)" % (
            self.peer_id,
            self.block_no,
            self.type,
            len(self.data),
        )


_STOP = object()


class _Core:
    """What the library and the workers use; kept apart from Server so that
    a Server nobody holds any more can be collected, which closes it."""

    def __init__(self, fn, manual, threads, error_answer):
        self.fn = fn
        self.manual = manual
        self.error_answer = error_answer
        self.native = _native.native()
        self.inbox = queue.Queue()
        self.lock = threading.Lock()
        self.accepting = True
        self.running = False
        self.closed = False
        self.close_result = None
        self.close_done = threading.Event()
        self.workers = []
        # ctypes would free the trampoline with the last reference to it,
        # and the library may call it until CloseNetServerM has returned.
        self.callback = _native.SERVER_CALLBACK(self._on_message)
        for i in range(threads):
            t = threading.Thread(target=self._work, name="blockwire-server-%d" % i, daemon=True)
            t.start()
            self.workers.append(t)

    # Runs on the library's delivery thread, with its receive queue locked:
    # it only copies the message, so that the library is never answered
    # from here (SendFromServer would wait for that same lock).
    def _on_message(self, data, size, peer_id, block_no, type_):
        try:
            body = ctypes.string_at(data, size) if size else b""
            msg = Message(peer_id & 0xFFFF, block_no & 0xFFFF, chr(type_ & 0xFF), body)
            with self.lock:
                if not self.accepting:
                    return -1
                self.inbox.put(msg)
            return 0
        except BaseException:  # nothing may unwind into the library's thread
            return -1

    def _work(self):
        while True:
            msg = self.inbox.get()
            if msg is _STOP:
                return
            if self.manual:
                try:
                    self.fn(msg)
                except Exception:
                    log.exception("blockwire: on_message failed on %r", msg)
                continue
            try:
                answer = _as_bytes(self.fn(msg), "the handler's result")
            except Exception as e:
                # An unanswered request would keep its client waiting for as
                # long as the server runs (it reports progress on it), so a
                # failure is answered too.
                log.exception("blockwire: the handler failed on %r", msg)
                answer = self.answer_for(msg, e)
                if answer is None:
                    continue
            if self.send(msg, answer) != 1:
                log.warning("blockwire: the answer to %r was not queued (SendFromServer -1)", msg)

    def answer_for(self, msg, exc):
        try:
            if callable(self.error_answer):
                return _as_bytes(self.error_answer(msg, exc), "error_answer's result")
            return _as_bytes(self.error_answer, "error_answer")
        except Exception:
            log.exception("blockwire: error_answer failed on %r; it is left unanswered", msg)
            return None

    def send(self, msg, data):
        return self.native.SendFromServer(
            data, len(data), msg.peer_id, msg.block_no, ord(msg.type)
        )

    def close(self):
        me = threading.current_thread()
        with self.lock:
            if self.closed:
                # A worker's handler that closes must not wait for itself.
                if me not in self.workers:
                    self.close_done.wait()
                return self.close_result
            self.closed = True
            # What is already queued is still answered, so that no client
            # waits for an answer that cannot come.
            self.accepting = False
            for _ in self.workers:
                self.inbox.put(_STOP)
        for t in self.workers:
            if t is not me:
                t.join()
        result = True
        if self.running:
            result = self.native.CloseNetServerM() == 1
            self.running = False
        self.close_result = result
        self.close_done.set()
        return result


def _shut(core, token):
    try:
        return core.close()
    finally:
        _native.release_side(token)


class Server:
    """The server side of this process.

    Server(handler, threads=4): handler(msg) runs on one of `threads` worker
    threads for every registration and request and returns the answer (bytes).
    Server(on_message, manual=True): on_message(msg) runs on a worker thread
    and the host answers later, from any thread, with reply(msg, data).

    When the handler raises, the exception is logged (logger "blockwire") and
    the message is answered with error_answer: bytes, or a function
    (msg, exception) -> bytes; empty by default.

    Net.ini and the log (LogS.txt) are those of the current directory. Raises
    Failure when the library cannot start (no or a wrong Net.ini, no free
    ports) and RuntimeError when a Server or Client is already open in this
    process.
    """

    def __init__(self, handler, threads=4, manual=False, error_answer=b""):
        if not callable(handler):
            raise TypeError("the handler must be callable")
        if threads < 1:
            raise ValueError("a server needs at least one worker thread")
        token = _native.claim_side("Server")
        core = None
        try:
            core = _Core(handler, manual, threads, error_answer)
            if core.native.InitNetServerM(core.callback) != 1:
                raise Failure(
                    Errc.FAILED,
                    "InitNetServerM",
                    "the server did not start (Net.ini in %s missing or wrong, or no free "
                    "ports); see LogS.txt there" % os.getcwd(),
                )
            core.running = True
        except BaseException:
            if core is not None:
                core.close()
            _native.release_side(token)
            raise
        self._core = core
        self._token = token
        # A Server dropped without close(), or still open at exit, is closed
        # then: the library's threads must not call into an interpreter that
        # is shutting down.
        self._finalizer = weakref.finalize(self, _shut, core, token)

    def reply(self, msg, data):
        """Answers msg (manual mode, or any message not answered yet).

        Raises Failure when the library did not queue the answer: the message
        was already answered, or the server is closed.
        """
        data = _as_bytes(data, "the answer")
        core = self._core
        if core.closed:
            raise Failure(Errc.FAILED, "reply", "the server is closed")
        if core.send(msg, data) != 1:
            raise Failure(
                Errc.FAILED, "reply", "answer not queued (already answered, or the server closed)"
            )

    def close(self):
        """Stops the server: the messages already received are answered, then
        the library's side closes. True when it closed cleanly; a second call
        does nothing and gives the same result."""
        return self._finalizer() if self._finalizer.alive else self._core.close()

    @property
    def closed(self):
        return self._core.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
