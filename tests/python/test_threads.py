"""Eight Python threads converting at once get the bytes of one thread."""

import io
import threading

import qtxogif
from support import SUITE, TRUE_COLOUR, gradient24, palettized8

THREADS = 8
# Each bit depth and coding, a failure, and true colour (which takes some
# 100 ms a conversion whatever its size, so only one).
PALETTIZED = ["g/pal1.bmp", "q/pal2.bmp", "g/pal4.bmp", "g/pal4rle.bmp", "g/pal8.bmp", "g/pal8rle.bmp",
              "g/pal8topdown.bmp", "g/pal8os2.bmp", "q/pal8rlecut.bmp", "b/shortfile.bmp"]


def inputs():
    images = [(SUITE / name).read_bytes() for name in PALETTIZED]
    images += [palettized8(600, 400), palettized8(33, 900, colours=64)]
    if TRUE_COLOUR:
        images += [gradient24(90, 60)]
    return images


def outcome(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except qtxogif.Error as error:
        return error.code


def run_together(work):
    """work(n) on THREADS threads started together; their results in order."""
    start = threading.Barrier(THREADS)
    results = [None] * THREADS

    def run(n):
        start.wait()
        results[n] = work(n)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def test_in_memory():
    images = inputs()
    alone = [outcome(qtxogif.convert, image) for image in images]
    # Each thread starts at another image, so that different ones overlap.
    together = run_together(lambda n: [outcome(qtxogif.convert, images[(i + n) % len(images)])
                                       for i in range(len(images))])
    for n, results in enumerate(together):
        assert results == alone[n:] + alone[:n], n


def test_legacy_and_files_and_pillow(tmp_path):
    from PIL import Image
    images = inputs()
    for i, image in enumerate(images):
        (tmp_path / f"{i}.bmp").write_bytes(image)
    picture = Image.linear_gradient("L").resize((300, 200))
    alone = [outcome(qtxogif.convert, image) for image in images]
    legacy = [outcome(qtxogif.convert_legacy, image) for image in images]
    expected_picture = io.BytesIO()
    qtxogif.save(picture, expected_picture)

    def work(n):
        files = []
        for i in range(len(images)):
            dst = tmp_path / f"{i}-{n}.gif"
            code = outcome(qtxogif.convert_file, tmp_path / f"{i}.bmp", dst)
            files.append(dst.read_bytes() if code is None else code)
        out = io.BytesIO()
        qtxogif.save(picture, out)
        return files, [outcome(qtxogif.convert_legacy, image) for image in images], out.getvalue()

    for files, legacy_results, picture_gif in run_together(work):
        assert files == alone
        assert legacy_results == legacy
        assert picture_gif == expected_picture.getvalue()
