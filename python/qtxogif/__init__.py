"""qtxogif: Windows bitmaps (BMP) to GIF87a, at the C library's speed.

convert() works on bytes, convert_file() on files (all or nothing, as the
qtxogif command writes them), convert_legacy() gives the legacy exports'
bytes and codes, and save() writes a Pillow image as a GIF. Every
conversion releases the GIL, so Python threads convert in parallel.
Failures raise qtxogif.Error (with .code and .reason), or FileNotFoundError
and PermissionError from one.
"""

from ._error import Error
from ._core import convert, convert_file, convert_legacy, library_version
from ._pillow import save

__version__ = library_version

__all__ = ["Error", "convert", "convert_file", "convert_legacy", "save", "__version__"]
