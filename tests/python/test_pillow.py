"""qtxogif.save: Pillow images of each mode, to paths and file objects."""

import io
from pathlib import Path

import pytest

import qtxogif
from support import run_command, true_colour

Image = pytest.importorskip("PIL.Image")

# Odd widths: rows of every padding to four bytes (and to bytes, for mode 1).
SIZES = [(1, 1), (3, 2), (37, 13), (64, 5)]


def grey(size):
    return Image.linear_gradient("L").resize(size)


def palettized(size):
    return Image.radial_gradient("L").resize(size).convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=40)


def short_palette(size):
    image = Image.new("P", size)
    image.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 8, 7])
    image.putdata([(x * 7 + y) % 4 for y in range(size[1]) for x in range(size[0])])
    return image


def colourful(size):
    red = Image.linear_gradient("L").resize(size)
    return Image.merge("RGB", (red, red.transpose(Image.Transpose.ROTATE_90).resize(size), grey(size).point(lambda v: v ^ 0x5A)))


def few_colours(size):
    return short_palette(size).convert("RGB")


PALETTIZED = {"1": lambda s: grey(s).convert("1"), "L": grey, "P": palettized, "P short palette": short_palette}
TRUE_COLOUR = {"RGB": colourful, "RGB few colours": few_colours,
               "RGBA": lambda s: colourful(s).convert("RGBA")}


def saved(image, **options):
    out = io.BytesIO()
    qtxogif.save(image, out, **options)
    return out.getvalue()


def command_on_pillows_bitmap(image, tmp_path, *options):
    src = tmp_path / "pillow.bmp"
    image.save(src, "BMP")
    return run_command(src, tmp_path / "command.gif", *options)


@pytest.mark.parametrize("size", SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("make", PALETTIZED.values(), ids=PALETTIZED.keys())
def test_palettized_modes(make, size, tmp_path):
    image = make(size)
    gif = saved(image)
    assert Image.open(io.BytesIO(gif)).convert("RGB").tobytes() == image.convert("RGB").tobytes()
    assert (0, gif) == command_on_pillows_bitmap(image, tmp_path)


@true_colour
@pytest.mark.parametrize("size", SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("make", TRUE_COLOUR.values(), ids=TRUE_COLOUR.keys())
def test_true_colour_modes(make, size, tmp_path):
    image = make(size)
    gif = saved(image)
    assert (0, gif) == command_on_pillows_bitmap(image.convert("RGB"), tmp_path)
    if len(image.getcolors(1 << 16) or ()) <= 256:
        assert Image.open(io.BytesIO(gif)).convert("RGB").tobytes() == image.convert("RGB").tobytes()


@true_colour
def test_alpha_is_dropped():
    image = colourful((40, 30))
    image.putalpha(Image.linear_gradient("L").resize((40, 30)))
    assert saved(image) == saved(image.convert("RGB"))


@true_colour
def test_options_reach_the_conversion(tmp_path):
    image = colourful((50, 20))
    gif = saved(image, colors=12, dither=False)
    assert (0, gif) == command_on_pillows_bitmap(image, tmp_path, "--colors=12", "--dither=none")


@pytest.mark.parametrize("target", [str, Path, "file"], ids=["str", "Path", "file object"])
def test_targets(target, tmp_path):
    image = palettized((20, 10))
    path = tmp_path / "out.gif"
    if target == "file":
        with open(path, "wb") as out:
            qtxogif.save(image, out)
    else:
        qtxogif.save(image, target(path))
    assert path.read_bytes() == saved(image)


@pytest.mark.parametrize("mode", ["LA", "PA", "I", "F", "CMYK", "I;16"])
def test_other_modes_are_refused(mode, tmp_path):
    with pytest.raises(ValueError, match="mode"):
        qtxogif.save(Image.new(mode, (4, 4)), tmp_path / "out.gif")
    assert not (tmp_path / "out.gif").exists()


def test_a_failed_conversion_opens_no_file(tmp_path):
    with pytest.raises(qtxogif.Error) as raised:
        qtxogif.save(Image.new("L", (0, 3)), tmp_path / "out.gif")
    assert raised.value.code == 300
    assert not (tmp_path / "out.gif").exists()


def test_progress_and_cancel():
    values = []
    saved(grey((10, 20)), progress=values.append)
    assert values[-1] == 1000 and len(values) == 20
    with pytest.raises(ZeroDivisionError):
        saved(grey((10, 20)), progress=lambda v: 1 / 0)
