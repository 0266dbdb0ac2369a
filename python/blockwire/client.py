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
        self.lock = threading.Lock()
        self.registered = False
        self.close_result = None

    def close(self):
        with self.lock:
            if self.registered:
                self.registered = False
                self.close_result = self.native.WaitCloseNetClient() == 1
            _native.release_side(self.token)
            return self.close_result


class Client:
    """The client side of this process: registers at the server named by
    Net.ini in the current directory (the log is LogC.txt there).

    Raises Failure when the registration fails (its .code tells why: with no
    server answering, Errc.UNACKNOWLEDGED after the side's BlockTimeout) or
    is refused, and RuntimeError when a Server or Client is already open in
    this process.
    """

    def __init__(self, registration=b""):
        registration = _as_bytes(registration, "the registration")
        token = _native.claim_side("Client")
        try:
            native = _native.native()
            status, answer = native.exchange(native.WaitInitNetClient, registration)
        except BaseException:
            _native.release_side(token)
            raise
        if status < 0 or not answer or answer[:1] != b"1":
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
        # The first byte is the server's verdict; the rest is the server
        # application's answer.
        self.registration_reply = answer[1:]
        state = _State(native, token)
        state.registered = True
        self._state = state
        # A Client dropped without close(), or still open at exit, unregisters
        # then, so that its server forgets it at once.
        self._finalizer = weakref.finalize(self, state.close)

    def request(self, data):
        """Sends data as one request and returns the server's answer (bytes).

        Blocks until the answer or a failure is known; raises Failure with
        the library's code. Threads may share a Client: their requests take
        turns.
        """
        data = _as_bytes(data, "the request")
        state = self._state
        with state.lock:
            if not state.registered:
                raise Failure(Errc.FAILED, "request", "the client is closed")
            status, answer = state.native.exchange(state.native.WaitSendToServer, data)
        if status < 0:
            raise Failure(status, "request")
        return answer

    def close(self):
        """Unregisters and shuts the client side down. True when the server
        confirmed the unregistration (the side is shut down either way); a
        second call does nothing and gives the same result."""
        return self._finalizer() if self._finalizer.alive else self._state.close()

    @property
    def closed(self):
        return not self._state.registered

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
