"""qtxogif.save: a Pillow image as a GIF, through a BMP file image built in
memory from the image's own bytes (Pillow itself is not imported)."""

import os
import struct

from ._core import convert

# The BMP file header and the Windows 3 information header.
_FILE_HEADER = struct.Struct("<2sIHHI")
_INFO_HEADER = struct.Struct("<IiiHHIIiiII")
_HEADERS_SIZE = _FILE_HEADER.size + _INFO_HEADER.size
_PIXELS_PER_METRE = 2835  # 72 dots per inch

# Per mode: the bitmap's bits per pixel and the Pillow raw mode of its rows.
# An RGBA image is stored as 32 bits per pixel, whose fourth byte the
# converter ignores: the alpha is dropped without a copy of the image.
_LAYOUTS = {"1": (1, "1"), "L": (8, "L"), "P": (8, "P"), "RGB": (24, "BGR"), "RGBA": (32, "BGRA")}

_BLACK_WHITE = bytes((0, 0, 0, 0, 255, 255, 255, 0))
_GREYS = bytes(b for level in range(256) for b in (level, level, level, 0))


def _palette_quads(rgb) -> bytes:
    """An RGB palette as the bitmap's blue, green, red, 0 entries (256 at most)."""
    count = min(len(rgb) // 3, 256)
    rgb = bytes(rgb[: count * 3])
    quads = bytearray(count * 4)
    quads[0::4] = rgb[2::3]
    quads[1::4] = rgb[1::3]
    quads[2::4] = rgb[0::3]
    return bytes(quads)


def _palette(image) -> bytes:
    """The colour table of the bitmap for this image (none for true colour)."""
    if image.mode == "1":
        return _BLACK_WHITE
    if image.mode == "L":
        return _GREYS
    if image.mode == "P":
        rgb = image.getpalette()
        return _GREYS if rgb is None else _palette_quads(rgb)
    return b""


def bitmap(image) -> bytes:
    """A BMP file image of a Pillow image of mode 1, L, P, RGB or RGBA.

    Rows are stored bottom row first, padded to four bytes, as Pillow packs
    them; raises ValueError for another mode.
    """
    layout = _LAYOUTS.get(image.mode)
    if layout is None:
        raise ValueError(
            f"cannot save an image of mode {image.mode!r} as a GIF: modes 1, L, P, RGB and RGBA "
            "are taken (convert it first)"
        )
    bits, raw_mode = layout
    width, height = image.size
    stride = (width * bits + 31) // 32 * 4
    pixels = image.tobytes("raw", raw_mode, stride, -1) if width and height else b""
    palette = _palette(image)
    offset = _HEADERS_SIZE + len(palette)
    size = offset + len(pixels)
    # Fields too small for a huge image get 0, which the converter refuses
    # by its layout instead.
    file_header = _FILE_HEADER.pack(b"BM", size if size <= 0xFFFFFFFF else 0, 0, 0, offset)
    info_header = _INFO_HEADER.pack(
        40, width, height, 1, bits, 0, len(pixels) if len(pixels) <= 0xFFFFFFFF else 0,
        _PIXELS_PER_METRE, _PIXELS_PER_METRE, len(palette) // 4, 0,
    )
    return b"".join((file_header, info_header, palette, pixels))


def save(image, fp, *, colors=256, dither=True, progress=None) -> None:
    """Write a Pillow image (mode 1, L, P, RGB or RGBA) as a GIF87a image.

    fp is a path (str, bytes or os.PathLike) or a binary file object with a
    write() method. The image's bytes go into a BMP built in memory, which is
    converted in memory: no temporary file. RGBA loses its alpha (GIF87a has
    no transparency). colors, dither and progress as for convert(). A file
    is opened only once the conversion has succeeded.
    """
    gif = convert(bitmap(image), colors=colors, dither=dither, progress=progress)
    if hasattr(fp, "write"):
        fp.write(gif)
        return
    with open(os.fspath(fp), "wb") as out:
        out.write(gif)
