"""The module's bytes and codes against the command's and the legacy
export's, in memory and on files, and the options on true colour."""

import ctypes
import os

import pytest

import qtxogif
from support import (SOURCE_DIR, SUITE, SUITE_FILES, few_colours24, gradient24, palettized8, result_of, run_command,
                     suite_id, true_colour)


def convert_file_result(src, dst):
    """(0, the GIF written) or (code, None), checking that a failure leaves no file."""
    try:
        qtxogif.convert_file(src, dst)
    except qtxogif.Error as error:
        assert not dst.exists()
        return error.code, None
    return 0, dst.read_bytes()


@pytest.mark.parametrize("path", SUITE_FILES, ids=suite_id)
def test_suite_in_memory_and_on_files_as_the_command(path, tmp_path):
    expected = run_command(path, tmp_path / "command.gif")
    assert result_of(qtxogif.convert, path.read_bytes()) == expected
    assert convert_file_result(path, tmp_path / "module.gif") == expected


def legacy_library():
    path = os.environ.get("QTXOGIF_SHARED_LIBRARY") or SOURCE_DIR / "build" / "lib" / "libqtxogif.so"
    if not os.path.exists(path):
        pytest.skip("the shared library was not found (set QTXOGIF_SHARED_LIBRARY)")
    library = ctypes.CDLL(str(path))
    library.QTXSAVEGIF.restype = ctypes.c_int16
    library.QTXSAVEGIF.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p]
    return library


@pytest.mark.parametrize("path", SUITE_FILES, ids=suite_id)
def test_legacy_gives_the_exports_bytes_and_code_on_files(path, tmp_path):
    out = tmp_path / "export.gif"
    code = legacy_library().QTXSAVEGIF(bytes(path), bytes(out), None)
    expected = (code, out.read_bytes() if code == 0 else None)
    assert result_of(qtxogif.convert_legacy, path.read_bytes()) == expected


def test_legacy_refuses_what_only_the_modern_reader_reads():
    top_down = SUITE / "g" / "pal8topdown.bmp"
    assert result_of(qtxogif.convert_legacy, top_down.read_bytes())[0] == 7
    assert result_of(qtxogif.convert, top_down.read_bytes())[0] == 0


@pytest.mark.parametrize("data", [bytes, bytearray, memoryview, lambda b: memoryview(b"xx" + b)[2:]],
                         ids=["bytes", "bytearray", "memoryview", "slice"])
def test_any_bytes_like_input(data):
    image = palettized8(17, 5)
    assert qtxogif.convert(data(image)) == qtxogif.convert(image)
    assert qtxogif.convert_legacy(data(image)) == qtxogif.convert(image)


TRUE_COLOUR_IMAGES = {
    "gradient": lambda: gradient24(67, 41),
    "12 colours": lambda: few_colours24(30, 9),
    "suite rgb24": lambda: (SUITE / "g" / "rgb24.bmp").read_bytes(),
    "suite rgb32": lambda: (SUITE / "g" / "rgb32.bmp").read_bytes(),
    "suite rgb16": lambda: (SUITE / "g" / "rgb16.bmp").read_bytes(),
}
OPTIONS = [(256, True), (16, False), (2, True), (100, False)]


@true_colour
@pytest.mark.parametrize("colors,dither", OPTIONS, ids=[f"{c}-{'fs' if d else 'none'}" for c, d in OPTIONS])
@pytest.mark.parametrize("name", TRUE_COLOUR_IMAGES)
def test_true_colour_with_options_as_the_command(name, colors, dither, tmp_path):
    src = tmp_path / "in.bmp"
    src.write_bytes(TRUE_COLOUR_IMAGES[name]())
    expected = run_command(src, tmp_path / "command.gif", f"--colors={colors}", f"--dither={'fs' if dither else 'none'}")
    assert expected[0] == 0
    assert result_of(qtxogif.convert, src.read_bytes(), colors=colors, dither=dither) == expected
    qtxogif.convert_file(src, tmp_path / "module.gif", colors=colors, dither=dither)
    assert (tmp_path / "module.gif").read_bytes() == expected[1]


@true_colour
def test_true_colour_options_change_the_result():
    image = gradient24(64, 64)
    results = {qtxogif.convert(image, colors=c, dither=d) for c in (256, 8) for d in (True, False)}
    assert len(results) == 4


@true_colour
def test_true_colour_of_few_colours_keeps_every_pixel():
    from io import BytesIO

    from PIL import Image
    image = few_colours24(30, 9)
    gif = Image.open(BytesIO(qtxogif.convert(image)))
    assert gif.convert("RGB").tobytes() == Image.open(BytesIO(image)).convert("RGB").tobytes()


@true_colour
@pytest.mark.parametrize("colors", [2, 16, 256])
def test_true_colour_gets_at_most_the_colours_asked(colors):
    from io import BytesIO

    from PIL import Image
    gif = Image.open(BytesIO(qtxogif.convert(gradient24(64, 64), colors=colors)))
    assert len(gif.convert("RGB").getcolors(1 << 16)) <= colors
