"""The module's bytes and codes against the command's and the legacy
export's, in memory and on files."""

import ctypes
import os

import pytest

import qtxogif
from support import SOURCE_DIR, SUITE, SUITE_FILES, palettized8, result_of, run_command, suite_id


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
