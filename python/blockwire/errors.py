"""The failure codes of an exchange and the exception that carries them."""

import enum


class Errc(enum.IntEnum):
    """A failed exchange's Status, as the library reports it."""

    FAILED = -1
    NO_ANSWER = -5
    UNACKNOWLEDGED = -10
    UNANSWERED = -11
    INCOMPLETE = -12


_MESSAGES = {
    Errc.FAILED: "not sent, not running, or the wait failed",
    Errc.NO_ANSWER: "woken without an answer",
    Errc.UNACKNOWLEDGED: "abandoned with packets unacknowledged (no server answering)",
    Errc.UNANSWERED: "acknowledged but never answered",
    Errc.INCOMPLETE: "the answer began but did not complete",
}


def message(code):
    """Words for a failure code; codes the library may add later get a
    generic text."""
    try:
        return _MESSAGES[Errc(code)]
    except ValueError:
        return "failure %d" % code


class Failure(Exception):
    """A call into blockwire failed.

    `code` is an Errc (a plain int for a code this package does not know),
    `what` names the call that failed.
    """

    def __init__(self, code, what, detail=None):
        try:
            code = Errc(code)
        except ValueError:
            code = int(code)
        self.code = code
        self.what = what
        text = "%s: %s (%d)" % (what, detail or message(code), int(code))
        super().__init__(text)
