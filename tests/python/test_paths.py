"""Names as str, bytes and os.PathLike, and the command's safe output."""

import os
from pathlib import Path

import pytest

import qtxogif
from support import SUITE

PAL8 = SUITE / "g" / "pal8.bmp"
FORMS = {"str": str, "bytes": os.fsencode, "Path": Path}


@pytest.mark.parametrize("dst_form", FORMS)
@pytest.mark.parametrize("src_form", FORMS)
def test_name_forms(src_form, dst_form, tmp_path):
    dst = tmp_path / "out.gif"
    qtxogif.convert_file(FORMS[src_form](PAL8), FORMS[dst_form](dst))
    assert dst.read_bytes() == qtxogif.convert(PAL8.read_bytes())


@pytest.mark.parametrize("form", FORMS)
def test_missing_file_is_named_as_given(form, tmp_path):
    missing = FORMS[form](tmp_path / "missing.bmp")
    with pytest.raises(FileNotFoundError) as raised:
        qtxogif.convert_file(missing, tmp_path / "out.gif")
    assert raised.value.filename == missing


def test_names_that_are_not_utf8(tmp_path):
    src = os.fsencode(tmp_path) + b"/in-\xff.bmp"
    dst = os.fsencode(tmp_path) + b"/out-\xfe.gif"
    with open(src, "wb") as out:
        out.write(PAL8.read_bytes())
    qtxogif.convert_file(src, os.fsdecode(dst))
    with open(dst, "rb") as gif:
        assert gif.read() == qtxogif.convert(PAL8.read_bytes())


def test_a_link_is_followed_and_stays(tmp_path):
    target = tmp_path / "target.gif"
    target.write_bytes(b"old")
    link = tmp_path / "link.gif"
    link.symlink_to(target)
    qtxogif.convert_file(PAL8, link)
    assert link.is_symlink() and target.read_bytes() == qtxogif.convert(PAL8.read_bytes())


def test_a_failure_leaves_an_existing_output_as_it_was(tmp_path):
    src = tmp_path / "cut.bmp"
    src.write_bytes(PAL8.read_bytes()[:-100])
    dst = tmp_path / "out.gif"
    dst.write_bytes(b"old")
    with pytest.raises(qtxogif.Error):
        qtxogif.convert_file(src, dst)
    assert dst.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.bmp", "out.gif"]
