#!/usr/bin/python3
"""Quality of the quantiser against its peers, photograph by photograph.

Dithered output is scored by PSNR after a light Gaussian blur (Pillow's
GaussianBlur, radius 1, on the source and on the result alike), which is how
dithering is seen; the peer is `convert IN -dither FloydSteinberg -colors 256`.
Undithered output is scored by plain PSNR against `pngquant 256 --nofs
--speed 1` and Pillow's quantize(256) with median cut and with its
libimagequant method (where Pillow has it). The peers run as outside
programs. The photographs come from Debian packages (mate-backgrounds by
default, installed when missing and we are root); none is kept in the tree.

Then the speed on an 8-megapixel photograph (Elephants_3840x2160.jpg from
mate-backgrounds): `convert IN.bmp -colors 256 OUT.gif` against the command
(build/bin/qtxogif, dithered and not) and the quantiser alone, run in turn,
best of three wall and CPU times.

usage: bench/quality.py [--tool build/bin/qtxogif_quant] [--colors N]
                        [--limit N] [--no-speed] [PHOTO ...]
(the tool is built in build/ when it is missing: `make bench-build`)
"""
import argparse
import glob
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageFilter, ImageStat, features

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = ["mate-backgrounds", "pngquant", "imagemagick"]
PHOTO_GLOBS = ["/usr/share/backgrounds/mate/nature/*.jpg"]
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


def ensure_packages():
    script = os.path.join(HERE, "..", "scripts", "ensure-packages.sh")
    subprocess.run([script, "--label", "bench/quality"] + PACKAGES, check=False)


def psnr(a, b):
    diff = ImageChops.difference(a.convert("RGB"), b.convert("RGB"))
    mse = sum(r * r for r in ImageStat.Stat(diff).rms) / 3
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def blurred_psnr(a, b):
    blur = ImageFilter.GaussianBlur(radius=1)
    return psnr(a.convert("RGB").filter(blur), b.convert("RGB").filter(blur))


def run(cmd):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def ours(tool, bmp, out, colors, dither):
    return run([tool, bmp, out, "--colors", str(colors), "--dither" if dither else "--no-dither"])


def score_photo(path, tool, colors, work):
    name = os.path.splitext(os.path.basename(path))[0]
    bmp = os.path.join(work, name + ".bmp")
    png = os.path.join(work, name + ".png")
    subprocess.run([CONVERT, path, "BMP3:" + bmp], check=True)
    source = Image.open(bmp).convert("RGB")
    source.save(png)
    row = {"name": name, "size": "%dx%d" % source.size}

    ours(tool, bmp, os.path.join(work, "fs.ppm"), colors, True)
    row["ours_fs"] = blurred_psnr(source, Image.open(os.path.join(work, "fs.ppm")))
    run([CONVERT, bmp, "-dither", "FloydSteinberg", "-colors", str(colors), os.path.join(work, "im.gif")])
    row["im_fs"] = blurred_psnr(source, Image.open(os.path.join(work, "im.gif")))

    ours(tool, bmp, os.path.join(work, "nd.ppm"), colors, False)
    row["ours_nd"] = psnr(source, Image.open(os.path.join(work, "nd.ppm")))
    if shutil.which("pngquant"):
        out = os.path.join(work, "pq.png")
        run(["pngquant", str(colors), "--nofs", "--speed", "1", "--force", "--output", out, png])
        row["pngquant"] = psnr(source, Image.open(out))
    row["median_cut"] = psnr(source, source.quantize(colors, method=Image.Quantize.MEDIANCUT))
    if features.check_feature("libimagequant"):
        row["liq"] = psnr(source, source.quantize(colors, method=Image.Quantize.LIBIMAGEQUANT))
    return row


def table(rows):
    print("| photo | size | ours FS (blurred) | convert FS (blurred) | ours none | pngquant --nofs | "
          "Pillow median cut | Pillow libimagequant |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        cells = [r["name"], r["size"]] + ["%.2f" % r[k] if k in r else "–" for k in
                                           ("ours_fs", "im_fs", "ours_nd", "pngquant", "median_cut", "liq")]
        print("| " + " | ".join(cells) + " |")
    worst_fs = min(r["ours_fs"] - r["im_fs"] for r in rows)
    worst_nd = min(r["ours_nd"] - max(r.get(k, 0) for k in ("pngquant", "median_cut", "liq")) for r in rows)
    print("\nleast margin over the best peer: dithered %+.2f dB, undithered %+.2f dB" % (worst_fs, worst_nd))


SPEED_PHOTO = "/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg"


def timed(cmd):
    """Wall and CPU (user + system of the child) seconds of one run."""
    before = os.times()
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = os.times()
    return wall, (after.children_user - before.children_user) + (after.children_system - before.children_system)


def speed(tool, work):
    if not os.path.exists(SPEED_PHOTO):
        print("\n(no speed run: %s is missing)" % SPEED_PHOTO)
        return
    bmp = os.path.join(work, "speed.bmp")
    subprocess.run([CONVERT, SPEED_PHOTO, "BMP3:" + bmp], check=True)
    command = os.path.join(HERE, "..", "build", "bin", "qtxogif")
    out = os.path.join(work, "speed.gif")
    runs = [("convert -colors 256", [CONVERT, bmp, "-colors", "256", out]),
            ("qtxogif", [command, bmp, out]),
            ("qtxogif --dither=none", [command, "--dither=none", bmp, out]),
            ("quantiser alone, dithered", [tool, bmp, os.path.join(work, "speed.ppm")]),
            ("quantiser alone, nearest", [tool, bmp, os.path.join(work, "speed.ppm"), "--no-dither"])]
    best = {}
    for _ in range(3):
        for name, cmd in runs:
            if os.path.exists(out):
                os.remove(out)
            wall, cpu = timed(cmd)
            w, c = best.get(name, (wall, cpu))
            best[name] = (min(w, wall), min(c, cpu))
    base = best["convert -colors 256"][0]
    print("\n| %s, %d Mpixel | wall s | CPU s | convert / it (wall) |" %
          (os.path.basename(SPEED_PHOTO), round(Image.open(bmp).size[0] * Image.open(bmp).size[1] / 1e6)))
    print("|---|---:|---:|---:|")
    for name, _ in runs:
        w, c = best[name]
        print("| %s | %.2f | %.2f | %.2f× |" % (name, w, c, base / w))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "bin", "qtxogif_quant"))
    parser.add_argument("--colors", type=int, default=256)
    parser.add_argument("--limit", type=int, default=0, help="at most this many photographs")
    parser.add_argument("--no-speed", action="store_true", help="leave out the speed run")
    parser.add_argument("photos", nargs="*")
    args = parser.parse_args()
    ensure_packages()
    if not os.path.exists(args.tool):
        subprocess.run(["make", "-C", os.path.join(HERE, ".."), "bench-build"], check=True)
    photos = args.photos or sorted(p for g in PHOTO_GLOBS for p in glob.glob(g))
    if args.limit:
        photos = photos[:args.limit]
    if not photos:
        sys.exit("bench/quality.py: no photographs (install mate-backgrounds or name some)")
    rows = []
    with tempfile.TemporaryDirectory(prefix="qtx-quality-") as work:
        for p in photos:
            rows.append(score_photo(p, args.tool, args.colors, work))
            print("%s done" % rows[-1]["name"], file=sys.stderr)
        table(rows)
        if not args.no_speed:
            speed(args.tool, work)


if __name__ == "__main__":
    main()
