#!/usr/bin/env python3
"""Bounces a long, dense recorded set with vorn-render and records what it cost.

    tools/render_night.py [BUILD_DIR] [--events N] [--per-second R]
                          [--compare TOOL [--compare-label TEXT]] [--no-record]

Writes a set as Vorn records one (the recording header, then one oscdump line
per full 34-argument /play message) of N events (default 1,000,000) at R
events a second (default 1000) over a small generated bank of short samples,
then runs BUILD_DIR/render/vorn-render (default build-release) on it twice:

  - the whole set, reporting peak resident memory (the child's maxrss) and the
    real-time factor from vorn-render's own summary line;
  - with --seconds 1, so that the time is what reading and holding the score
    costs before and around the first second of audio.

With --compare TOOL, another vorn-render (an older build, say) runs the same
two renders of the same score in the same run, and the table gives both and
their ratios; --compare-label names it in the record in place of its path.
The figures go to the "render-night" section of bench/RESULTS.md (through
tools/record_results.py) unless --no-record is given. Everything is written
to a temporary folder that is removed at the end.
"""
import argparse
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 44100
TYPES = "iifsffffffsffffffiffffiffffsfffffi"

# Short hits, as a dense pattern uses them: (folder, seconds, frequency, decay).
SAMPLES = [("bd", 0.12, 60, 30), ("sn", 0.08, 220, 40), ("hh", 0.03, 7000, 120),
           ("cp", 0.06, 1200, 60), ("tom", 0.1, 140, 35)]

# What each event asks for, in turn (position: value), over the plain message.
RECIPES = [
    {},
    {11: 4000.0, 12: 0.3, 30: 0.001, 32: 0.05},
    {18: 0.3, 19: 0.125, 20: 0.4},
    {10: "o"},
    {14: 0.4, 21: 6.0, 22: 2},
    {23: 0.1, 24: 0.2, 16: 0.9},
    {25: 0.4, 26: 2.0, 7: 1.5},
    {17: 1, 7: -1.0},
    {13: -0.5, 30: 0.002, 31: 0.05, 32: 0.1},
    {17: 1, 21: -4.0, 18: 0.2},
]


def write_samples(root):
    for name, seconds, freq, decay in SAMPLES:
        os.makedirs(os.path.join(root, name))
        frames = int(seconds * RATE)
        data = bytearray()
        for f in range(frames):
            t = f / RATE
            v = 0.6 * math.exp(-decay * t) * math.sin(2 * math.pi * freq * t)
            data += struct.pack("<h", int(v * 32767))
        with wave.open(os.path.join(root, name, "0.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(bytes(data))


def value_text(kind, v):
    if kind == "s":
        return '"%s"' % v
    if kind == "i":
        return "%d" % v
    return "%.9g" % v


def write_score(path, samples_root, events, per_second):
    start = 1797838890
    with open(path, "w") as f:
        f.write("# Vorn set recording: every /play message as received, in oscdump's format.\n")
        f.write("# version: render_night.py\n")
        f.write("# rate: %d\n# channels: 2\n# gain_db: -18\n" % RATE)
        f.write("# compressor: on\n# shape_compensation: off\n")
        f.write("# samples: %s\n" % samples_root)
        seed = 12345
        for i in range(events):
            seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
            t = start + i / per_second
            sec = int(t)
            usec = int(round((t - sec) * 1e6))
            if usec >= 1000000:
                sec, usec = sec + 1, usec - 1000000
            values = [sec, usec, 0.5625, SAMPLES[(i + (seed >> 29)) % len(SAMPLES)][0],
                      0.0, 0.0, 1.0, 1.0, (seed >> 8) / 16777216.0, 0.0, "", 0.0, 0.0, 0.0, 0.0,
                      0.0, 1.0, 0, 0.0, -1.0, -1.0, 0.0, 0, 0.0, 0.0, 0.0, 0.0, "r", 0.0, 0.0,
                      -1.0, 0.0, -1.0, 0]
            for pos, v in RECIPES[(i + (seed >> 28)) % len(RECIPES)].items():
                values[pos] = v
            # Arrived 50 ms ahead of its time, as a sequencer sends.
            arrived = t - 0.05 + 2208988800
            tag = "%08x.%08x" % (int(arrived), int((arrived % 1) * 4294967296) & 0xFFFFFFFF)
            f.write("%s /play %s %s\n" % (tag, TYPES, " ".join(
                value_text(TYPES[k], values[k]) for k in range(len(TYPES)))))


def measured(tool, args):
    """Runs vorn-render in a child Python that reports the grandchild's maxrss.

    Returns (wall seconds, peak resident MB (10^6 bytes), standard output)."""
    code = ("import resource, subprocess, sys, time\n"
            "t = time.monotonic()\n"
            "p = subprocess.run(sys.argv[1:], capture_output=True)\n"
            "wall = time.monotonic() - t\n"
            "sys.stderr.buffer.write(p.stderr)\n"
            "print(p.returncode, wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
            "sys.stdout.write(p.stdout.decode())\n")
    p = subprocess.run([sys.executable, "-c", code, tool] + args, capture_output=True)
    first, _, rest = p.stdout.decode().partition("\n")
    status, wall, maxrss_kib = first.split()
    if int(status) != 0:
        sys.exit("vorn-render %s failed (%s):\n%s" % (" ".join(args), status,
                                                         p.stderr.decode(errors="replace")))
    return float(wall), int(maxrss_kib) * 1024 / 1e6, rest.strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default="build-release")
    ap.add_argument("--events", type=int, default=1000000)
    ap.add_argument("--per-second", type=float, default=1000)
    ap.add_argument("--compare", metavar="TOOL")
    ap.add_argument("--compare-label", metavar="TEXT")
    ap.add_argument("--no-record", action="store_true")
    opts = ap.parse_args()
    tool = os.path.join(TOP, opts.build, "render", "vorn-render")
    if not os.access(tool, os.X_OK):
        sys.exit("render_night: no %s; build it first (cmake --build %s)" % (tool, opts.build))
    if opts.compare and not os.access(opts.compare, os.X_OK):
        sys.exit("render_night: no %s to compare with" % opts.compare)
    label = opts.compare_label or (os.path.relpath(opts.compare, TOP) if opts.compare else "")

    work = tempfile.mkdtemp(prefix="vorn-night-")
    try:
        samples = os.path.join(work, "samples")
        write_samples(samples)
        score = os.path.join(work, "set.txt")
        write_score(score, samples, opts.events, opts.per_second)
        score_mib = os.path.getsize(score) / 1e6
        out = os.path.join(work, "set.wav")

        runs = {}
        for name, path in [("this build", tool)] + ([("compared", opts.compare)] if opts.compare else []):
            full = measured(path, ["--samples", samples, score, out])
            os.remove(out)
            first = measured(path, ["--samples", samples, "--seconds", "1", score, out])
            os.remove(out)
            runs[name] = (full, first)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    (full_wall, full_rss, full_line), (first_wall, first_rss, _) = runs["this build"]

    m = re.search(r", ([0-9.]+) s, .*rendered in ([0-9.]+) s \(([0-9]+)x real time\)", full_line)
    audio_s, render_s, factor = (m.group(1), m.group(2), m.group(3)) if m else ("?", "?", "?")
    audio_seconds = float(audio_s) if m else 0.0
    # Seconds of audio per second of the whole run, reading the score included.
    overall = audio_seconds / full_wall if full_wall > 0 else 0.0
    cores = os.cpu_count()
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    per_event = full_rss * 1e6 / opts.events
    text = "\n".join([
        "## Bouncing a long recorded set (vorn-render)",
        "",
        "Command: `tools/render_night.py %s%s%s` (%s, %d cores, %s)." % (
            opts.build, "" if opts.events == 1000000 else " --events %d" % opts.events,
            " --compare TOOL" if opts.compare else "",
            time.strftime("%Y-%m-%d %H:%M"), cores, cpu),
        "",
        "%d full /play messages at %g a second, written as Vorn records a set (%.0f MB of "
        "score), over five short samples; target: under 400 MB resident." % (
            opts.events, opts.per_second, score_mib),
        "",
        "| run | wall s | peak resident MB | bytes per event | real-time factor (audio / wall) |",
        "|---|---|---|---|---|",
        "| whole set (%s s of audio; the render itself %s s) | %.1f | %.0f | %.0f | %.0fx |" % (
            audio_s, render_s, full_wall, full_rss, per_event, overall),
        "| `--seconds 1` (reading and holding the score) | %.1f | %.0f | %.0f | |" % (
            first_wall, first_rss, first_rss * 1e6 / opts.events),
    ])
    if opts.compare:
        (c_wall, c_rss, _), (c_first_wall, c_first_rss, _) = runs["compared"]
        text += "\n" + "\n".join([
            "| compared: %s, whole set | %.1f | %.0f | %.0f | %.0fx |" % (
                label, c_wall, c_rss, c_rss * 1e6 / opts.events,
                audio_seconds / c_wall if c_wall > 0 else 0),
            "| compared build, `--seconds 1` | %.1f | %.0f | %.0f | |" % (
                c_first_wall, c_first_rss, c_first_rss * 1e6 / opts.events),
            "",
            "This build against the compared one, in the same run: peak resident memory %.2f times, "
            "wall time %.2f times (whole set) and %.2f times (`--seconds 1`)." % (
                full_rss / c_rss, full_wall / c_wall, first_wall / c_first_wall),
        ])
    text += "\n\n" + "vorn-render said: `%s`\n" % full_line.replace(work, "TMP")
    # Read back by tools/bench_summary.sh for its table.
    text += "\nFigures: events=%d peak_resident_mb=%.1f realtime_factor=%.1f first_second_wall_s=%.2f\n" % (
        opts.events, full_rss, overall, first_wall)
    print(text)
    if not opts.no_record:
        subprocess.run([sys.executable, os.path.join(TOP, "tools", "record_results.py"),
                        "render-night"], input=text.encode(), check=True)


if __name__ == "__main__":
    main()
