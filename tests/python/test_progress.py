"""Progress values, the thread they are reported on, and cancelling by an
exception."""

import threading

import pytest

import qtxogif
from support import SUITE, palettized8

PAL8 = SUITE / "g" / "pal8.bmp"


def expected_values(height):
    # At the end of each row 1000 * rows before it / height, when that
    # differs from the last value (0 at the start), then 1000 on success.
    values = []
    for before in range(height):
        value = 1000 * before // height
        if value != (values[-1] if values else 0):
            values.append(value)
    return values + [1000]


@pytest.mark.parametrize("height", [1, 2, 3, 64, 999, 1500])
def test_values_in_memory_and_on_files(height, tmp_path):
    image = palettized8(3, height)
    in_memory, on_file = [], []
    qtxogif.convert(image, progress=in_memory.append)
    src = tmp_path / "in.bmp"
    src.write_bytes(image)
    qtxogif.convert_file(src, tmp_path / "out.gif", progress=on_file.append)
    assert in_memory == on_file == expected_values(height)


def test_reported_on_the_calling_thread():
    seen = {}

    def convert(name):
        threads = set()
        qtxogif.convert(palettized8(5, 300), progress=lambda v: threads.add(threading.get_ident()))
        seen[name] = (threads, threading.get_ident())

    workers = [threading.Thread(target=convert, args=(n,)) for n in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(threads == {ident} for threads, ident in seen.values()) and len(seen) == 4


def test_what_progress_returns_is_ignored():
    image = palettized8(4, 50)
    assert qtxogif.convert(image, progress=lambda v: "stop") == qtxogif.convert(image)


class Stop(Exception):
    pass


def stopping_at(limit, calls):
    def progress(value):
        calls.append(value)
        if value >= limit:
            raise Stop(value)
    return progress


@pytest.mark.parametrize("limit", [1, 500, 999])
def test_an_exception_cancels_in_memory(limit):
    calls = []
    with pytest.raises(Stop) as raised:
        qtxogif.convert(palettized8(4, 1000), progress=stopping_at(limit, calls))
    assert calls[-1] == limit == raised.value.args[0]
    assert 1000 not in calls


@pytest.mark.parametrize("limit", [1, 500, 999])
def test_an_exception_cancels_on_files_and_writes_nothing(limit, tmp_path):
    src = tmp_path / "in.bmp"
    src.write_bytes(palettized8(4, 1000))
    (tmp_path / "old.gif").write_bytes(b"old")
    calls = []
    for dst in (tmp_path / "new.gif", tmp_path / "old.gif"):
        with pytest.raises(Stop):
            qtxogif.convert_file(src, dst, progress=stopping_at(limit, calls))
        assert calls[-1] == limit
    assert not (tmp_path / "new.gif").exists()
    assert (tmp_path / "old.gif").read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.bmp", "old.gif"]


def test_the_exception_at_the_final_report_is_raised_too():
    # The GIF is complete by then, but the caller sees the exception.
    with pytest.raises(Stop):
        qtxogif.convert(palettized8(4, 10), progress=stopping_at(1000, []))


def test_a_keyboard_interrupt_goes_through():
    def interrupt(value):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        qtxogif.convert(palettized8(4, 10), progress=interrupt)


def test_conversions_inside_progress():
    # Each call has a context of its own; a legacy export may run inside a
    # modern call's progress function.
    inner = palettized8(7, 3)
    results = []

    def progress(value):
        if value == 1000:
            results.append(qtxogif.convert(inner))
            results.append(qtxogif.convert_legacy(inner))

    outer = palettized8(9, 20)
    assert qtxogif.convert(outer, progress=progress) == qtxogif.convert(outer)
    assert results == [qtxogif.convert(inner)] * 2


# A real SIGINT, raised from a progress function written in C: the first
# value of a 500-row image is 2. Its KeyboardInterrupt is set from C, with
# no value until it is normalised, and must cancel all the same (were it
# missed, the next value, 4, would be SIGILL: hence a process of its own).
SIGINT_CASE = r"""
import signal, sys, qtxogif
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    qtxogif.convert(sys.stdin.buffer.read(), progress=signal.raise_signal)
except KeyboardInterrupt:
    print("cancelled")
"""


def test_a_sigint_cancels():
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", SIGINT_CASE], input=palettized8(3, 500), capture_output=True)
    assert (done.returncode, done.stdout) == (0, b"cancelled\n"), done.stderr
