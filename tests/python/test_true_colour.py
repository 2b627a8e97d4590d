"""True colour: the options against the command's, and what a peer decodes."""

from io import BytesIO

import pytest

import qtxogif
from support import SUITE, few_colours24, gradient24, result_of, run_command, true_colour

pytestmark = true_colour

TRUE_COLOUR_IMAGES = {
    "gradient": lambda: gradient24(67, 41),
    "12 colours": lambda: few_colours24(30, 9),
    "suite rgb24": lambda: (SUITE / "g" / "rgb24.bmp").read_bytes(),
    "suite rgb32": lambda: (SUITE / "g" / "rgb32.bmp").read_bytes(),
    "suite rgb16": lambda: (SUITE / "g" / "rgb16.bmp").read_bytes(),
}
OPTIONS = [(256, True), (16, False), (2, True), (100, False)]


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


def test_true_colour_options_change_the_result():
    image = gradient24(64, 64)
    results = {qtxogif.convert(image, colors=c, dither=d) for c in (256, 8) for d in (True, False)}
    assert len(results) == 4


def test_true_colour_of_few_colours_keeps_every_pixel():
    from PIL import Image
    image = few_colours24(30, 9)
    gif = Image.open(BytesIO(qtxogif.convert(image)))
    assert gif.convert("RGB").tobytes() == Image.open(BytesIO(image)).convert("RGB").tobytes()


@pytest.mark.parametrize("colors", [2, 16, 256])
def test_true_colour_gets_at_most_the_colours_asked(colors):
    from PIL import Image
    gif = Image.open(BytesIO(qtxogif.convert(gradient24(64, 64), colors=colors)))
    assert len(gif.convert("RGB").getcolors(1 << 16)) <= colors
