"""The Python package against Pillow, in one process, on the benchmark images:
qtxogif.convert(data) against Image.open(BytesIO(data)).save(BytesIO(), "GIF"),
then file to file, then 8 Python threads against one (the GIL is released for
a conversion, so 8 threads should convert up to 8 times as fast, cores
allowing).

usage: python_bench.py DIR [IMAGE...]   (DIR holds NAME.bmp; RUNS=N rounds)
Ours and Pillow's run round by round, in turn (a shared machine's speed
drifts by a third within minutes, and both should see the same drift).
Prints the median wall and CPU time of a conversion, Mpixel/s and the
median over the rounds of Pillow's time over ours; for the threads, the CPU
time over the wall time ("cores": the cores the threads had on a shared
machine) and the speed-up.
"""

import io
import os
import statistics
import struct
import sys
import threading
import time

import qtxogif
from PIL import Image

Image.MAX_IMAGE_PIXELS = None
RUNS = int(os.environ.get("RUNS", "7"))
THREADS = 8


def pillow(data):
    out = io.BytesIO()
    Image.open(io.BytesIO(data)).save(out, "GIF")
    return out.getvalue()


def pillow_file(src, dst):
    Image.open(src).save(dst, "GIF")


def alternated(ours, theirs, rounds):
    """Median wall and CPU seconds of each of ours() and theirs(), run in
    turn round by round (the first one first in even rounds) after a warm-up
    each, and the median over the rounds of theirs' wall time over ours'."""
    ours()
    theirs()
    times = {ours: [], theirs: []}
    for r in range(rounds):
        for work in ((ours, theirs) if r % 2 == 0 else (theirs, ours)):
            wall, cpu = time.perf_counter(), time.process_time()
            work()
            times[work].append((time.perf_counter() - wall, time.process_time() - cpu))
    median = lambda runs: tuple(statistics.median(t[k] for t in runs) for k in (0, 1))
    ratio = statistics.median(t[0] / o[0] for t, o in zip(times[theirs], times[ours]))
    return median(times[ours]), median(times[theirs]), ratio


def timed(work, runs):
    """Mean wall and process CPU seconds of work(), after one warm-up run."""
    work()
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(runs):
        work()
    return (time.perf_counter() - wall) / runs, (time.process_time() - cpu) / runs


def on_threads(convert, data, threads):
    """Wall and CPU seconds for `threads` conversions at once, one a thread."""
    start = threading.Barrier(threads + 1)

    def run():
        start.wait()
        convert(data)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    wall, cpu = time.perf_counter(), time.process_time()
    start.wait()
    for worker in workers:
        worker.join()
    return time.perf_counter() - wall, time.process_time() - cpu


def pixels(data):
    width, height = struct.unpack("<ii", data[18:26])
    return width * abs(height)


def main(folder, names):
    print(f"qtxogif {qtxogif.__version__} against Pillow {Image.__version__}, in process, "
          f"{RUNS} rounds after a warm-up, in turn (medians)")
    print(f"{'image':8} {'Mpx':>6} {'qtxogif ms':>11} {'cpu ms':>8} {'Mpx/s':>7} "
          f"{'Pillow ms':>10} {'cpu ms':>8} {'Mpx/s':>7} {'x Pillow':>9}")
    data = {name: open(os.path.join(folder, name + ".bmp"), "rb").read() for name in names}
    for name in names:
        mpx = pixels(data[name]) / 1e6
        ours, theirs, ratio = alternated(lambda: qtxogif.convert(data[name]), lambda: pillow(data[name]), RUNS)
        print(f"{name:8} {mpx:6.1f} {ours[0] * 1e3:11.1f} {ours[1] * 1e3:8.1f} {mpx / ours[0]:7.0f} "
              f"{theirs[0] * 1e3:10.1f} {theirs[1] * 1e3:8.1f} {mpx / theirs[0]:7.0f} "
              f"{ratio:8.2f}x")

    print("\nFile to file: qtxogif.convert_file (all or nothing, and the library's own threads for an "
          "image converted alone)\nagainst Pillow's Image.open(src).save(dst, \"GIF\")")
    print(f"{'image':8} {'qtxogif ms':>11} {'cpu ms':>8} {'Pillow ms':>10} {'cpu ms':>8} {'x Pillow':>9}")
    for name in names:
        src = os.path.join(folder, name + ".bmp")
        dst = os.path.join(folder, name + ".gif")
        ours, theirs, ratio = alternated(lambda: qtxogif.convert_file(src, dst), lambda: pillow_file(src, dst), RUNS)
        print(f"{name:8} {ours[0] * 1e3:11.1f} {ours[1] * 1e3:8.1f} {theirs[0] * 1e3:10.1f} "
              f"{theirs[1] * 1e3:8.1f} {ratio:8.2f}x")

    print(f"\n{THREADS} Python threads converting at once against one thread converting "
          f"{THREADS} in a row ({os.cpu_count()} processors)")
    print(f"{'image':8} {'tool':8} {'1 thread ms':>12} {f'{THREADS} threads ms':>14} "
          f"{'cpu ms':>8} {'cores':>6} {'speed-up':>9}")
    for name in names:
        for tool, convert in (("qtxogif", qtxogif.convert), ("Pillow", pillow)):
            alone = timed(lambda: [convert(data[name]) for _ in range(THREADS)], 1)
            together = min((on_threads(convert, data[name], THREADS) for _ in range(max(RUNS - 1, 1))),
                           key=lambda t: t[0])
            print(f"{name:8} {tool:8} {alone[0] * 1e3:12.0f} {together[0] * 1e3:14.0f} "
                  f"{together[1] * 1e3:8.0f} {together[1] / together[0]:6.1f} {alone[0] / together[0]:8.2f}x")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:] or ["photo8", "flat8", "noise8", "photo4", "bits1"])
