"""Every failure's exception type, result code, reason and message."""

import ctypes
import errno
import json
import os
import pickle
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import qtxogif
from support import SOURCE_DIR, SUITE, palettized8

PAL8 = SUITE / "g" / "pal8.bmp"


def failure(call):
    """The exception a call raises, and the qtxogif.Error behind it."""
    with pytest.raises(Exception) as raised:
        call()
    error = raised.value
    return error, error if isinstance(error, qtxogif.Error) else error.__cause__


def copy_of_pal8(folder):
    copy = folder / "in.bmp"
    copy.write_bytes(PAL8.read_bytes())
    return copy


# id: (call(tmp_path), exception type, code, reason, the file an OSError names)
CASES = {
    "not a bitmap": (lambda t: qtxogif.convert(b"GIF87a" + bytes(40)), qtxogif.Error, 350, 0, None),
    "no bytes": (lambda t: qtxogif.convert(b""), qtxogif.Error, 8, 0, None),
    "cut in the palette": (lambda t: qtxogif.convert(PAL8.read_bytes()[:600]), qtxogif.Error, 8, 0, None),
    "cut in the pixels": (lambda t: qtxogif.convert(PAL8.read_bytes()[:-10]), qtxogif.Error, 7, 0, None),
    "zero width": (lambda t: qtxogif.convert(palettized8(0, 4)), qtxogif.Error, 300, 0, None),
    "legacy not a bitmap": (lambda t: qtxogif.convert_legacy(b"BA" + bytes(60)), qtxogif.Error, 350, 0, None),
    "legacy no bytes": (lambda t: qtxogif.convert_legacy(b""), qtxogif.Error, 8, 0, None),
    "legacy top-down": (lambda t: qtxogif.convert_legacy((SUITE / "g" / "pal8topdown.bmp").read_bytes()),
                        qtxogif.Error, 7, 0, None),
    "missing input": (lambda t: qtxogif.convert_file(t / "none.bmp", t / "out.gif"),
                      FileNotFoundError, 10, errno.ENOENT, "none.bmp"),
    "missing output folder": (lambda t: qtxogif.convert_file(PAL8, t / "no" / "out.gif"),
                              FileNotFoundError, 14, errno.ENOENT, "no/out.gif"),
    "input is a folder": (lambda t: qtxogif.convert_file(t, t / "out.gif"), qtxogif.Error, 10, errno.EISDIR, None),
    "output is a folder": (lambda t: qtxogif.convert_file(PAL8, t), qtxogif.Error, 14, errno.EISDIR, None),
    "output is the input": (lambda t: qtxogif.convert_file(copy_of_pal8(t), t / "." / "in.bmp"),
                            qtxogif.Error, 14, 0, None),
    "full disk": (lambda t: qtxogif.convert_file(PAL8, "/dev/full"), qtxogif.Error, 21, errno.ENOSPC, None),
    "empty input name": (lambda t: qtxogif.convert_file("", t / "out.gif"), qtxogif.Error, 3, 0, None),
    "empty output name": (lambda t: qtxogif.convert_file(PAL8, ""), qtxogif.Error, 4, 0, None),
    "colors 1": (lambda t: qtxogif.convert(PAL8.read_bytes(), colors=1), ValueError, 2, 0, None),
    "colors 0": (lambda t: qtxogif.convert(PAL8.read_bytes(), colors=0), ValueError, 2, 0, None),
    "colors 257": (lambda t: qtxogif.convert_file(PAL8, t / "out.gif", colors=257), ValueError, 2, 0, None),
    "colors 2**70": (lambda t: qtxogif.convert(PAL8.read_bytes(), colors=2 ** 70), ValueError, 2, 0, None),
}


@pytest.mark.parametrize("case", CASES)
def test_failure(case, tmp_path):
    call, kind, code, reason, filename = CASES[case]
    error, cause = failure(lambda: call(tmp_path))
    assert type(error) is kind
    assert (cause.code, cause.reason) == (code, reason)
    assert str(cause) == library_message(code)
    if kind is not qtxogif.Error:
        assert error.__cause__ is cause
    if filename:
        assert error.errno == reason
        assert str(error.filename).endswith(filename)
    assert not (tmp_path / "out.gif").exists()
    if (tmp_path / "in.bmp").exists():
        assert (tmp_path / "in.bmp").read_bytes() == PAL8.read_bytes()


def library_message(code):
    path = os.environ.get("QTXOGIF_SHARED_LIBRARY") or SOURCE_DIR / "build" / "lib" / "libqtxogif.so"
    if not os.path.exists(path):
        pytest.skip("the shared library was not found (set QTXOGIF_SHARED_LIBRARY)")
    library = ctypes.CDLL(str(path))
    library.QtxResultMessage.restype = ctypes.c_char_p
    library.QtxResultMessage.argtypes = [ctypes.c_int16]
    return library.QtxResultMessage(code).decode()


@pytest.mark.parametrize("call,message", [
    (lambda: qtxogif.convert("text"), "bytes-like"),
    (lambda: qtxogif.convert_legacy(12), "bytes-like"),
    (lambda: qtxogif.convert_file(3, "out.gif"), "os.PathLike"),
    (lambda: qtxogif.convert(PAL8.read_bytes(), colors="256"), "integer"),
    (lambda: qtxogif.convert(PAL8.read_bytes(), colors=16.0), "integer"),
    (lambda: qtxogif.convert(PAL8.read_bytes(), progress=5), "callable"),
    (lambda: qtxogif.convert(PAL8.read_bytes(), 256), "positional"),
], ids=["str data", "legacy int", "int path", "str colors", "float colors", "progress", "positional option"])
def test_wrong_argument_type(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_nul_in_a_name(tmp_path):
    with pytest.raises(ValueError, match="null"):
        qtxogif.convert_file(str(PAL8) + "\0x", tmp_path / "out.gif")


def test_error_keeps_code_and_reason_through_pickling():
    error, _ = failure(lambda: qtxogif.convert(b"BM"))
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.code, copy.reason) == (qtxogif.Error, str(error), error.code, error.reason)


# Run as another user when the tests run as root, whom no permission stops.
PERMISSION_CASE = r"""
import json, sys, qtxogif
try:
    qtxogif.convert_file(sys.argv[1], sys.argv[2])
    print(json.dumps(None))
except Exception as error:
    cause = error.__cause__
    print(json.dumps([type(error).__name__, error.errno, error.filename, cause.code, cause.reason]))
"""


def convert_without_permission(src, dst):
    command = [sys.executable, "-c", PERMISSION_CASE, str(src), str(dst)]
    if os.geteuid() != 0:
        done = subprocess.run(command, capture_output=True, text=True)
    else:
        done = subprocess.run(command, capture_output=True, text=True, user=65534, group=65534, extra_groups=[])
        if done.returncode != 0 and "qtxogif" in done.stderr:
            pytest.skip(f"the package cannot be imported as user 65534: {done.stderr.strip()[-200:]}")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def shared_folder():
    # pytest's own folders are the owner's alone.
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        yield Path(folder)


def test_unreadable_input_is_a_permission_error(shared_folder):
    src = shared_folder / "secret.bmp"
    src.write_bytes(PAL8.read_bytes())
    src.chmod(0o200)
    dst = Path(tempfile.gettempdir()) / f"qtxogif-{os.getpid()}-never.gif"
    assert convert_without_permission(src, dst) == ["PermissionError", errno.EACCES, str(src), 10, errno.EACCES]
    assert not dst.exists()


def test_unwritable_folder_is_a_permission_error(shared_folder):
    src = shared_folder / "open.bmp"
    src.write_bytes(PAL8.read_bytes())
    locked = shared_folder / "locked"
    locked.mkdir(mode=0o555)
    dst = locked / "out.gif"
    assert convert_without_permission(src, dst) == ["PermissionError", errno.EACCES, str(dst), 14, errno.EACCES]
    assert not dst.exists()
