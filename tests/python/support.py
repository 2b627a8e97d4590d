"""Shared pieces of the Python package's tests: where the project's files
are, the command as the oracle, small bitmaps made here, and whether the
library in this build converts true colour."""

import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

import qtxogif

SOURCE_DIR = Path(os.environ.get("QTXOGIF_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SUITE = SOURCE_DIR / "tests" / "data" / "bmpsuite"
SUITE_FILES = sorted(SUITE.glob("*/*.bmp"))


def suite_id(path):
    return f"{path.parent.name}/{path.name}"


def command_path():
    found = os.environ.get("QTXOGIF_COMMAND") or shutil.which("qtxogif")
    built = SOURCE_DIR / "build" / "bin" / "qtxogif"
    return found or (str(built) if built.exists() else None)


def run_command(src, dst, *options):
    """The command's conversion: (0, GIF bytes) or (code, None)."""
    command = command_path()
    if command is None:
        pytest.skip("the qtxogif command was not found (set QTXOGIF_COMMAND)")
    done = subprocess.run([command, "-q", *options, str(src), str(dst)], capture_output=True, text=True)
    if done.returncode == 0:
        return 0, Path(dst).read_bytes()
    marker = done.stderr.rsplit("(code ", 1)
    assert len(marker) == 2, done.stderr
    return int(marker[1].split(")")[0]), None


def result_of(call, *args, **kwargs):
    """(0, bytes) or (code, None) of a call that returns a GIF."""
    try:
        return 0, call(*args, **kwargs)
    except qtxogif.Error as error:
        return error.code, None


def bmp(width, height, bits, rows, palette=(), top_down=False):
    """A BMP file image with a Windows 3 header. rows: the stored rows' bytes,
    bottom row first unless top_down; padded here to four bytes."""
    stride = (width * bits + 31) // 32 * 4
    pixels = b"".join(bytes(row).ljust(stride, b"\0") for row in rows)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + 40 + len(table)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, 0, len(pixels), 0, 0,
                       len(palette), 0)
    return header + info + table + pixels


def gradient24(width, height):
    """A 24-bit bitmap of far more than 256 colours."""
    rows = [bytes(v for x in range(width) for v in ((x * 7 + y) % 256, (y * 5) % 256, (x * y) % 256))
            for y in range(height)]
    return bmp(width, height, 24, rows)


def few_colours24(width, height):
    """A 24-bit bitmap of 12 colours, which converts without loss."""
    colours = [(r * 80, g * 120, 200 - r * 50) for r in range(4) for g in range(3)]
    rows = [b"".join(bytes(colours[(x // 3 + y) % 12][::-1]) for x in range(width)) for y in range(height)]
    return bmp(width, height, 24, rows)


def palettized8(width, height, colours=256):
    palette = [(i, 255 - i, (i * 3) % 256) for i in range(colours)]
    rows = [bytes((x + 3 * y) % colours for x in range(width)) for y in range(height)]
    return bmp(width, height, 8, rows, palette)


def _converts_true_colour():
    try:
        qtxogif.convert(bmp(1, 1, 24, [b"\1\2\3"]))
    except qtxogif.Error as error:
        if error.code == qtxogif_no_palette:
            return False
        raise
    return True


qtxogif_no_palette = 351
TRUE_COLOUR = _converts_true_colour()
true_colour = pytest.mark.skipif(
    not TRUE_COLOUR, reason="this build of the library refuses true colour (351): true-colour conversion is not in yet")
