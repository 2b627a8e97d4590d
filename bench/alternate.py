"""Whole processes timed round by round: in every round each command runs
once, in an order that turns by one from round to round, so that a machine
whose speed drifts (a shared or virtual one drifts by a third within
minutes) slows every command alike. Prints, per image, each command's
median wall and CPU time (user + system, the child's own) and the median
over the rounds of each peer's time over ours, the first command's.

usage: alternate.py ROUNDS WORK IMAGE... -- NAME=COMMAND...
       COMMAND is split as a shell would split it and run without one;
       {in} is WORK/IMAGE.bmp, {out} WORK/IMAGE.NAME.alt.gif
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


def main(args):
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
        walls = {n: [] for n in names}
        cpus = {n: [] for n in names}
        for r in range(rounds):
            turn = names[r % len(names):] + names[:r % len(names)]
            for name in turn:
                wall, cpu = run(argv[name])
                walls[name].append(wall)
                cpus[name].append(cpu)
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
