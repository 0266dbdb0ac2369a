"""blockwire: reliable request/reply messages over UDP, from Python.

A thin layer over the native library (libblockwire.so, blockwire.dll) through
ctypes. The library is looked for in the file named by the environment
variable BLOCKWIRE_LIBRARY, else next to this package, else by the system's
loader; it is loaded on first use.

A process runs one side: one Server or one Client at a time.
"""

from ._native import STATS_FIELDS, LibraryError
from ._native import native as _load
from .client import Client
from .errors import Errc, Failure
from .server import REGISTRATION, REQUEST, Message, Server

__version__ = "0.1.0"

# Tracebacks name the classes as users import them.
for _cls in (Client, Errc, Failure, LibraryError, Message, Server):
    _cls.__module__ = __name__
del _cls

__all__ = [
    "Client",
    "Errc",
    "Failure",
    "LibraryError",
    "Message",
    "REGISTRATION",
    "REQUEST",
    "STATS_FIELDS",
    "Server",
    "library_path",
    "stats",
    "version",
]


def version():
    """The loaded library's version: major * 10000 + minor * 100 + patch."""
    return _load().blockwire_version()


def stats():
    """The counters of this process's side as a dict of STATS_FIELDS (the
    last six are the state now: queues, peers, the bound ports). Raises
    LibraryError when the loaded library is too old to have them."""
    return _load().stats()


def library_path():
    """The path (or loader name) the library was loaded from."""
    return _load().path
