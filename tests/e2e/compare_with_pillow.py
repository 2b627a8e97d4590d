"""Checks GIFs against Pillow's decoding of the bitmaps they came from.

Usage: compare_with_pillow.py MANIFEST

Each line of MANIFEST is "GIF<TAB>BMP". The GIF's pixels, mapped through its
colour table, must equal the bitmap's pixels as Pillow decodes them. Prints one
line per mismatch and exits 1 if there was any.
"""
import sys

from PIL import Image


def rgb_pixels(path):
    with Image.open(path) as image:
        image.load()
        return image.size, image.convert("RGB").tobytes()


def main(manifest):
    failures = 0
    checked = 0
    with open(manifest, encoding="utf-8") as lines:
        for line in lines:
            gif, bmp = line.rstrip("\n").split("\t")
            try:
                gif_size, gif_pixels = rgb_pixels(gif)
                bmp_size, bmp_pixels = rgb_pixels(bmp)
            except Exception as error:  # a file Pillow cannot open is a failure too
                print(f"{bmp}: {error}")
                failures += 1
                continue
            checked += 1
            if gif_size != bmp_size:
                print(f"{bmp}: size {gif_size} in the GIF, {bmp_size} in the bitmap")
                failures += 1
            elif gif_pixels != bmp_pixels:
                first = next(i for i in range(len(gif_pixels)) if gif_pixels[i] != bmp_pixels[i]) // 3
                x, y = first % gif_size[0], first // gif_size[0]
                print(f"{bmp}: pixels differ, first at ({x}, {y})")
                failures += 1
    print(f"checked {checked} pairs, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
