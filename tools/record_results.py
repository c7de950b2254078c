#!/usr/bin/env python3
"""Replaces one named section of bench/RESULTS.md with standard input.

    tools/record_results.py NAME [FILE] < section.md

A section runs from the line "<!-- NAME -->" to the line "<!-- /NAME -->".
The rest of the file (other sections, notes written by hand) is kept as it is;
a section not there yet is appended. Every script that records figures (the
benchmark summary, the soak run, the idle CPU measurement, ...) writes its own
section, so no run replaces another's figures.
"""
import os
import sys


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: tools/record_results.py NAME [FILE] < section.md")
    name = sys.argv[1]
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[2] if len(sys.argv) == 3 else os.path.join(top, "bench", "RESULTS.md")
    body = sys.stdin.read().rstrip("\n") + "\n"
    begin, end = f"<!-- {name} -->", f"<!-- /{name} -->"
    block = f"{begin}\n{body}{end}\n"
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Benchmark results\n"
    lines = text.splitlines(keepends=True)
    try:
        first = next(i for i, l in enumerate(lines) if l.rstrip("\n") == begin)
        last = next(i for i in range(first, len(lines)) if lines[i].rstrip("\n") == end)
        text = "".join(lines[:first]) + block + "".join(lines[last + 1:])
    except StopIteration:
        text = text.rstrip("\n") + "\n\n" + block
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    main()
