import os
import sys
from typing import Any, Callable, Optional, Protocol, Union

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _BytesLike
else:
    _BytesLike = Union[bytes, bytearray, memoryview]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Progress = Optional[Callable[[int], Any]]

class _Writable(Protocol):
    def write(self, data: bytes, /) -> Any: ...

class _Image(Protocol):
    @property
    def mode(self) -> str: ...
    @property
    def size(self) -> tuple[int, int]: ...
    def tobytes(self, encoder_name: str = ..., *args: Any) -> bytes: ...
    def getpalette(self, rawmode: Optional[str] = ...) -> Optional[list[int]]: ...

__version__: str
library_version: str

class Error(Exception):
    """A conversion failed: .code is the result code, .reason the errno (or 0)."""

    code: int
    reason: int
    def __init__(self, message: str, code: int, reason: int = 0) -> None: ...

def convert(
    data: _BytesLike, /, *, colors: int = 256, dither: bool = True, progress: _Progress = None
) -> bytes:
    """Convert a BMP file image held in memory into a GIF87a image."""

def convert_file(
    src: _Path, dst: _Path, /, *, colors: int = 256, dither: bool = True, progress: _Progress = None
) -> None:
    """Convert the BMP file src into the GIF file dst, all or nothing."""

def convert_legacy(data: _BytesLike, /) -> bytes:
    """Convert a BMP file image through the legacy export, QTXSAVEGIF."""

def save(
    image: _Image, fp: Union[_Path, _Writable], *, colors: int = 256, dither: bool = True,
    progress: _Progress = None,
) -> None:
    """Write a Pillow image (mode 1, L, P, RGB or RGBA) as a GIF87a image."""
