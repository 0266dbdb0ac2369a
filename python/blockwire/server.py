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

# Sides whose library could not be closed: what the library may still call
# stays alive with them.
_stranded = []


class _Handling:
    """What the host gave a Server: the handler, the mode, error_answer.

    The Server holds it, and so does each message while it waits and while
    it is handled; the side's threads and the library's callback reach it
    only through a weak reference. A handler that refers to its Server (a
    bound method of an object that holds the Server) therefore does not
    keep that Server open once nothing else holds it.
    """

    __slots__ = ("fn", "manual", "error_answer", "__weakref__")

    def __init__(self, fn, manual, error_answer):
        self.fn = fn
        self.manual = manual
        self.error_answer = error_answer

    # Nothing a handler raises may end its worker: SystemExit,
    # KeyboardInterrupt and the like too, since the worker's later messages
    # would never be answered.
    def handle(self, side, msg):
        if self.manual:
            try:
                self.fn(msg)
            except BaseException:
                log.exception("blockwire: on_message failed on %r", msg)
            return
        try:
            answer = _as_bytes(self.fn(msg), "the handler's result")
        except BaseException as e:
            # An unanswered request would keep its client waiting for as
            # long as the server runs (it reports progress on it), so a
            # failure is answered too.
            log.exception("blockwire: the handler failed on %r", msg)
            answer = self.answer_for(msg, e)
        if side.send(msg, answer) != 1:
            log.warning("blockwire: the answer to %r was not queued (SendFromServer -1)", msg)

    def answer_for(self, msg, exc):
        if not callable(self.error_answer):
            return self.error_answer
        try:
            return _as_bytes(self.error_answer(msg, exc), "error_answer's result")
        except BaseException:
            log.exception("blockwire: error_answer failed on %r; it is answered empty", msg)
            return b""


class _Side:
    """What the library and the workers use: the inbox, the workers, the
    callback. It holds no Server and no handler (see _Handling), so that a
    Server nobody holds any more can be collected, which closes it; it lives
    on until the library has stopped calling its callback."""

    def __init__(self, token, handling, threads):
        self.token = token
        self.handling = handling  # a weak reference
        self.native = _native.native()
        # SimpleQueue: put() may run inside a finalizer that interrupted a
        # get() or put() of the same thread.
        self.inbox = queue.SimpleQueue()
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
        token.threads = tuple(self.workers)

    def start(self):
        # Counted as running until the library says otherwise: a Ctrl-C just
        # after the call returns must still find the side to close.
        self.running = True
        if self.native.InitNetServerM(self.callback) != 1:
            self.running = False
            return False
        return True

    # Runs on the library's delivery thread, one message at a time. It only
    # copies the message into the inbox: the handler runs on the workers,
    # `threads` of them at once, and a close still answers what is queued,
    # which a handler run here would leave in the library. Nothing is
    # allocated under self.lock: a collection there may run a finalizer.
    def _on_message(self, data, size, peer_id, block_no, type_):
        try:
            body = ctypes.string_at(data, size) if size else b""
            msg = Message(peer_id & 0xFFFF, block_no & 0xFFFF, chr(type_ & 0xFF), body)
            handling = self.handling()
            if handling is None:  # the Server is being collected: its close comes
                return -1
            item = (msg, handling)
            with self.lock:
                if not self.accepting:
                    return -1
                self.inbox.put(item)
            return 0
        except BaseException:  # nothing may unwind into the library's thread
            return -1

    def _work(self):
        while True:
            item = self.inbox.get()
            if item is _STOP:
                return
            msg, handling = item
            handling.handle(self, msg)
            # An idle worker holds no message and no handler.
            item = msg = handling = None

    def send(self, msg, data):
        return self.native.SendFromServer(
            data, len(data), msg.peer_id, msg.block_no, ord(msg.type)
        )

    def close(self):
        if _native.on_foreign_thread():
            return self._close_elsewhere()
        me = threading.current_thread()
        with self.lock:
            first = not self.closed
            if first:
                self.closed = True
                # What is already queued is still answered, so that no client
                # waits for an answer that cannot come.
                self.accepting = False
                self.token.closing = True
                for _ in self.workers:
                    self.inbox.put(_STOP)
        if not first:
            # A worker's handler that closes must not wait for itself.
            if me not in self.workers:
                _native.wait_event(self.close_done)
            return self.close_result
        if me in self.workers:
            return self._finish()
        # Interrupted (Ctrl-C), the close goes on in the background; the
        # interpreter's exit waits for it, since until CloseNetServerM has
        # returned the library may still call into Python.
        return _native.Call(self._finish, daemon=False, name="blockwire-close").run()

    def _finish(self):
        me = threading.current_thread()
        try:
            for t in self.workers:
                if t is not me:
                    t.join()
            result = True
            if self.running:
                result = self.native.CloseNetServerM() == 1
                self.running = False
            self.close_result = result
            return result
        finally:
            self.close_done.set()
            if self.running:
                # Open for good: a new side is refused rather than kept waiting.
                self.token.closing = False
                _stranded.append(self)
            else:
                _native.release_side(self.token)

    def _close_elsewhere(self):
        # On the library's delivery thread, which the library's close waits
        # for (it refuses a close from there): a thread of this package
        # closes, holding this side and its callback until the library is
        # done with them. Nothing here takes a lock, since the callback that
        # a collection interrupted may hold one.
        try:
            threading.Thread(target=self.close, name="blockwire-close", daemon=False).start()
        except BaseException:
            _stranded.append(self)
            log.error("blockwire: no thread to close the server on; it stays open")
        return None


class Server:
    """The server side of this process.

    Server(handler, threads=4): handler(msg) runs on one of `threads` worker
    threads for every registration and request and returns the answer (bytes).
    Server(on_message, manual=True): on_message(msg) runs on a worker thread
    and the host answers later, from any thread, with reply(msg, data).

    When the handler raises (anything, SystemExit and KeyboardInterrupt
    too), the exception is logged (logger "blockwire") and the message is
    answered with error_answer: bytes, or a function (msg, exception) ->
    bytes; empty by default.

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
        if not callable(error_answer):
            error_answer = _as_bytes(error_answer, "error_answer")
        handling = _Handling(handler, manual, error_answer)
        token = _native.claim_side("Server")
        side = None
        try:
            side = _Side(token, weakref.ref(handling), threads)
            if not side.start():
                raise Failure(
                    Errc.FAILED,
                    "InitNetServerM",
                    "the server did not start (Net.ini in %s missing or wrong, or no free "
                    "ports); see LogS.txt there" % os.getcwd(),
                )
            self._handling = handling
            self._side = side
            # A Server dropped without close(), or still open at exit, is
            # closed then: the library's threads must not call into an
            # interpreter that is shutting down.
            self._finalizer = weakref.finalize(self, side.close)
        except BaseException:
            if side is None:
                _native.release_side(token)
            else:
                side.close()
            raise

    def reply(self, msg, data):
        """Answers msg (manual mode, or any message not answered yet).

        Raises Failure when the library did not queue the answer: the message
        was already answered, or the server is closed.
        """
        data = _as_bytes(data, "the answer")
        side = self._side
        if side.closed:
            raise Failure(Errc.FAILED, "reply", "the server is closed")
        if side.send(msg, data) != 1:
            raise Failure(
                Errc.FAILED, "reply", "answer not queued (already answered, or the server closed)"
            )

    def close(self):
        """Stops the server: the messages already received are answered, then
        the library's side closes. True when it closed cleanly; a second call
        does nothing and gives the same result.

        Asked for on the library's delivery thread (only a finalizer can run
        there), the close is carried out on a thread of its own and None is
        returned at once. Interrupted by Ctrl-C, it goes on in the background
        and a later close() waits for it."""
        self._finalizer.detach()
        return self._side.close()

    @property
    def closed(self):
        return self._side.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
