"""Checks the modern entries' GIFs against Pillow's reading of the bitmaps.

Usage: palettized_with_pillow.py MANIFEST

Each line of MANIFEST is "BMP<TAB>GIF<TAB>FLAGS". GIF is "-" when the
conversion failed. A bitmap that Pillow opens as a palettized image must have
converted, and the GIF's pixels, mapped through its colour table, must equal
Pillow's. FLAGS, comma-separated:
  required     Pillow must open the bitmap as palettized (else it is left out)
  imagemagick  where Pillow's pixels differ, ImageMagick's decoding decides
               (Pillow 9.4 misreads RLE4 and delta codes)
Prints one line per failure and a summary; exits 1 if there was any failure.
"""
import subprocess
import sys

from PIL import Image

PALETTIZED = {"P", "1", "L"}


def open_palettized(path):
    """(size, RGB bytes) when Pillow opens the bitmap as palettized, else None."""
    try:
        with Image.open(path) as image:
            image.load()
            if image.mode not in PALETTIZED:
                return None
            return image.size, image.convert("RGB").tobytes()
    except Exception:  # Pillow cannot read it: not one of the files to check
        return None


def gif_pixels(path):
    with Image.open(path) as image:
        image.load()
        return image.size, image.convert("RGB").tobytes()


def imagemagick_pixels(path):
    # ImageMagick fails a file whose data end early, but still writes its
    # pixels (the rest at index 0).
    run = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=False)
    return run.stdout


def first_difference(a, b, width):
    i = next(i for i in range(min(len(a), len(b))) if a[i] != b[i]) // 3
    return i % width, i // width


def main(manifest):
    palettized = pillow = magick = 0
    failures = []
    with open(manifest, encoding="utf-8") as lines:
        for line in lines:
            bmp, gif, flags = line.rstrip("\n").split("\t")
            flags = set(flags.split(",")) - {""}
            expected = open_palettized(bmp)
            if expected is None:
                if "required" in flags:
                    failures.append(f"{bmp}: Pillow does not open it as a palettized image")
                continue
            palettized += 1
            if gif == "-":
                failures.append(f"{bmp}: Pillow reads it as palettized, the conversion failed")
                continue
            size, pixels = gif_pixels(gif)
            if size != expected[0]:
                failures.append(f"{bmp}: size {size} in the GIF, {expected[0]} in Pillow")
            elif pixels == expected[1]:
                pillow += 1
            elif "imagemagick" in flags and imagemagick_pixels(bmp) == pixels:
                magick += 1
                print(f"{bmp}: Pillow's pixels differ; ImageMagick's are the GIF's")
            else:
                x, y = first_difference(pixels, expected[1], size[0])
                failures.append(f"{bmp}: pixels differ from Pillow's, first at ({x}, {y})")
    for failure in failures:
        print(failure)
    print(f"{palettized} palettized bitmaps: {pillow} match Pillow, {magick} match ImageMagick "
          f"where Pillow differs, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
