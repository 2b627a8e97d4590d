"""Whole processes timed round by round: in every round each command runs
once, in an order that turns by one from round to round, so that a machine
whose speed drifts (a shared or virtual one drifts by a third within
minutes) slows every command alike. Prints, per image, each command's
median wall and CPU time (user + system, the child's own) and the median
over the rounds of each peer's time over ours, the first command's.

usage: alternate.py ROUNDS WORK IMAGE... -- NAME=COMMAND...
       COMMAND is split as a shell would split it and run without one;
       {in} is WORK/IMAGE.bmp, {out} WORK/IMAGE.NAME.alt.gif
       alternate.py --medians ROUNDS NAME=COMMAND...
       the same rounds for one set of commands, no warm-up: a line per
       command, "NAME wall_ms cpu_ms", the medians (bench/pipeline.sh)
"""

import os
import shlex
import statistics
import subprocess
import sys
import time


def run(argv):
    """Wall and CPU seconds of one run of argv; fails on a nonzero status."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("alternate.py: %s exited with %d" % (" ".join(argv), code))
    return wall, usage.ru_utime + usage.ru_stime


def timed_rounds(argv, rounds):
    """Each command of argv (name -> argument list) once a round, each in
    each place of the order in turn; name -> [(wall, cpu)...]."""
    names = list(argv)
    times = {n: [] for n in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            times[name].append(run(argv[name]))
    return times


def medians(args):
    rounds = int(args[0])
    argv = {name: shlex.split(command) for name, command in (entry.split("=", 1) for entry in args[1:])}
    for name, runs in timed_rounds(argv, rounds).items():
        print(name, "%.1f" % (statistics.median(w for w, _ in runs) * 1e3),
              "%.1f" % (statistics.median(c for _, c in runs) * 1e3))


def main(args):
    if args[0] == "--medians":
        return medians(args[1:])
    split = args.index("--")
    rounds, work, images = int(args[0]), args[1], args[2:split]
    tools = [entry.split("=", 1) for entry in args[split + 1:]]
    names = [name for name, _ in tools]
    print("\nRound by round: %d rounds, each command once a round in turn (medians)" % rounds)
    head = "%-12s" % "image" + "".join(" %11s %8s" % (n + " ms", "cpu ms") for n in names)
    head += "".join(" %9s %9s" % ("x " + n, "cpu x") for n in names[1:])
    print(head)
    for image in images:
        argv = {}
        for name, command in tools:
            command = command.replace("{in}", os.path.join(work, image + ".bmp"))
            command = command.replace("{out}", os.path.join(work, "%s.%s.alt.gif" % (image, name)))
            argv[name] = shlex.split(command)
        for name in names:  # a warm-up each: the files in the page cache, the outputs there to replace
            run(argv[name])
        times = timed_rounds(argv, rounds)
        walls = {n: [w for w, _ in times[n]] for n in names}
        cpus = {n: [c for _, c in times[n]] for n in names}
        line = "%-12s" % image
        for n in names:
            line += " %11.1f %8.1f" % (statistics.median(walls[n]) * 1e3, statistics.median(cpus[n]) * 1e3)
        ours = names[0]
        for n in names[1:]:
            wall = statistics.median(t / o for t, o in zip(walls[n], walls[ours]))
            cpu = statistics.median(t / o for t, o in zip(cpus[n], cpus[ours]))
            line += " %8.2fx %8.2fx" % (wall, cpu)
        print(line, flush=True)
        for name in names:
            out = os.path.join(work, "%s.%s.alt.gif" % (image, name))
            if os.path.exists(out):
                os.remove(out)


if __name__ == "__main__":
    main(sys.argv[1:])
