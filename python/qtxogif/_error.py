"""The exception of a failed conversion (its own module, so that the extension
module can import it before the package has finished importing)."""


class Error(Exception):
    """A conversion failed.

    str(error) is the library's message for the result code; .code is the
    result code (see docs/API.md, "Result codes") and .reason the system's
    errno value behind the failure, or 0 when there is none.
    """

    def __init__(self, message: str, code: int, reason: int = 0) -> None:
        super().__init__(message)
        self.code = code
        self.reason = reason

    def __reduce__(self):
        # Keeps code and reason through pickling (multiprocessing).
        return (type(self), (str(self), self.code, self.reason))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({str(self)!r}, code={self.code}, reason={self.reason})"
