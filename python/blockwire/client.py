"""The client side: register, exchange requests, unregister."""

import os
import threading
import weakref

from . import _native
from ._native import as_bytes as _as_bytes
from .errors import Errc, Failure


class _State:
    def __init__(self, native, token):
        self.native = native
        self.token = token
        # The library keeps one exchange at a time: requests of several
        # threads take turns here, and close waits for the one in progress.
        self.turns = threading.Condition(threading.Lock())
        self.busy = False
        # Set by a finalizer that found an interrupted exchange still going:
        # its thread closes when it ends.
        self.close_later = False
        self.registered = False
        self.close_result = None

    def take_turn(self):
        with self.turns:
            while self.busy:
                _native.wait_condition(self.turns)
            self.busy = True

    def end_turn(self):
        with self.turns:
            self.busy = False
            later, self.close_later = self.close_later, False
            self.turns.notify()
        if later:
            self.close()

    def request(self, data):
        # Closed (or closing) is known without waiting for a turn.
        if not self.registered:
            raise Failure(Errc.FAILED, "request", "the client is closed")
        self.take_turn()
        if not self.registered:
            self.end_turn()
            raise Failure(Errc.FAILED, "request", "the client is closed")
        # Interrupted, the exchange goes on to its end in the background and
        # its answer is dropped; the turn is taken until then.
        return _native.Call(lambda: self._exchange(data)).run()

    def _exchange(self, data):
        try:
            return self.native.exchange(self.native.WaitSendToServer, data)
        finally:
            self.end_turn()

    def close(self):
        self.take_turn()
        return self._close_in_turn()

    def drop(self):
        """The finalizer: the Client was dropped, or the interpreter exits.
        It does not wait for an interrupted exchange, which closes after."""
        with self.turns:
            if self.busy:
                self.close_later = True
                return None
            self.busy = True
        return self._close_in_turn()

    def _close_in_turn(self):
        if not self.registered:
            self.end_turn()
            return self.close_result
        self.registered = False
        self.token.closing = True
        return _native.Call(self._unregister).run()

    def _unregister(self):
        try:
            self.close_result = self.native.WaitCloseNetClient() == 1
            return self.close_result
        finally:
            _native.release_side(self.token)
            self.end_turn()


def _accepted(status, answer):
    # The first byte is the server's verdict; the rest is the server
    # application's answer.
    return status >= 0 and answer[:1] == b"1"


def _undo_registration(native, token, ok, value):
    """After a registration its caller left (Ctrl-C): the side is given back,
    unregistered first if the registration went through."""
    try:
        if ok and _accepted(*value):
            native.WaitCloseNetClient()
    finally:
        _native.release_side(token)


class Client:
    """The client side of this process: registers at the server named by
    Net.ini in the current directory (the log is LogC.txt there).

    Raises Failure when the registration fails (its .code tells why: with no
    server answering, Errc.UNACKNOWLEDGED after the side's BlockTimeout) or
    is refused, and RuntimeError when a Server or Client is already open in
    this process.

    The calls that wait for the server (registering, request(), close())
    raise KeyboardInterrupt at once on Ctrl-C in the main thread; what
    happens to the call then is in docs/python.md.
    """

    def __init__(self, registration=b""):
        registration = _as_bytes(registration, "the registration")
        token = _native.claim_side("Client")
        call = None
        try:
            native = _native.native()
            call = _native.Call(
                lambda: native.exchange(native.WaitInitNetClient, registration),
                on_left=lambda ok, value: _undo_registration(native, token, ok, value),
            )
            status, answer = call.run()
        except BaseException:
            if call is not None and call.left:
                # The registration's thread gives the side back.
                token.closing = True
            else:
                _native.release_side(token)
            raise
        if not _accepted(status, answer):
            # A failed or refused registration has shut the library's client
            # down already.
            _native.release_side(token)
            if status < 0:
                raise Failure(
                    status,
                    "registration",
                    None
                    if status != Errc.FAILED
                    else "not sent (Net.ini in %s missing or wrong, or no free ports; "
                    "see LogC.txt there)" % os.getcwd(),
                )
            raise Failure(Errc.FAILED, "registration", "refused by the server")
        self.registration_reply = answer[1:]
        state = _State(native, token)
        state.registered = True
        self._state = state
        # A Client dropped without close(), or still open at exit, unregisters
        # then, so that its server forgets it at once.
        self._finalizer = weakref.finalize(self, state.drop)

    def request(self, data):
        """Sends data as one request and returns the server's answer (bytes).

        Blocks until the answer or a failure is known; raises Failure with
        the library's code. Threads may share a Client: their requests take
        turns.
        """
        data = _as_bytes(data, "the request")
        status, answer = self._state.request(data)
        if status < 0:
            raise Failure(status, "request")
        return answer

    def close(self):
        """Unregisters and shuts the client side down. True when the server
        confirmed the unregistration (the side is shut down either way); a
        second call does nothing and gives the same result."""
        self._finalizer.detach()
        return self._state.close()

    @property
    def closed(self):
        return not self._state.registered

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
