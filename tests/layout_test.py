#!/usr/bin/env python3
"""Checks that the arrows between Vorn's folders only point where the layout
table of the README's "Layout" section allows.

For every C++ file of a source folder:
- a project header is included as "folder/header.h" (or as "header.h" from
  the file's own folder, or one that the build puts on the include path);
- a header of another folder is included only when the table lets this
  folder use that one, and only when it is that folder's front door;
- Dear ImGui is included only by app/ and by the folders that may use app/.
For every CMakeLists.txt: a folder links only the libraries of the folders it
may use, and Dear ImGui only where it may include it. Given a build tree, the
libraries and programs built for the folders that know no window must not
hold or need a Dear ImGui symbol either (nm says).

Usage: layout_test.py [SOURCE_DIR [BUILD_DIR]] (default: the folder above
this script, and no build tree). Prints one line per breach and exits 1 when
there is any, else 0.
"""
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".h")
PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)
WINDOW_HEADER = re.compile(r"^(imgui[a-z_]*\.h|backends/imgui_impl_[a-z0-9_]+\.h)$")
LINK_CALL = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.S)
TARGET_CALL = re.compile(r"add_(?:library|executable)\s*\(\s*([A-Za-z0-9_.-]+)")
WINDOW_LIBRARY = "PkgConfig::IMGUI"


def read_table(readme):
    """The rows of the Layout section's table: folder -> (front doors, uses).
    A set holding "*" allows everything."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not section:
        raise SystemExit("README.md has no Layout section")
    lines = section.group(1).split("\n")
    header = [i for i, line in enumerate(lines) if line.split() == ["folder", "front", "door", "uses"]]
    if len(header) != 1:
        raise SystemExit('the Layout section needs one table headed "folder  front door  uses"')
    table = {}
    for line in lines[header[0] + 1:]:
        if not line.strip():
            break
        words = line.split()
        if not words[0].endswith("/") or len(words) < 3:
            raise SystemExit("layout table: cannot read the row %r" % line)
        folder = words[0][:-1]
        rest = words[1:]
        doors = []
        while rest and rest[0].endswith(".h"):
            doors.append(rest.pop(0))
        if not doors:
            doors.append(rest.pop(0))
        if not rest:
            raise SystemExit("layout table: the row of %s/ names no uses" % folder)
        table[folder] = (set(d for d in doors if d != "-"), set(u for u in rest if u != "-"))
    for folder, (_, uses) in table.items():
        for used in uses - {"*"}:
            if used not in table:
                raise SystemExit("layout table: %s/ uses %s/, which has no row" % (folder, used))
    return table


def may_use(table, folder, other):
    uses = table[folder][1]
    return "*" in uses or other in uses


def knows_window(table, folder):
    return folder == "app" or may_use(table, folder, "app")


def source_folders(top):
    """Every top-level folder that holds C++ files (build trees left out)."""
    found = set()
    for entry in sorted(os.listdir(top)):
        path = os.path.join(top, entry)
        if entry.startswith(".") or entry.startswith("build") or not os.path.isdir(path):
            continue
        for _, _, files in os.walk(path):
            if any(name.endswith(SOURCE_SUFFIXES) for name in files):
                found.add(entry)
                break
    return found


def sources(top, folder):
    for root, _, files in os.walk(os.path.join(top, folder)):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, name)


def header_folders(top, table, name):
    """The folders of the table that hold a header of this file name."""
    return [f for f in sorted(table) if os.path.isfile(os.path.join(top, f, name))]


def check_includes(top, table, folder, path, breaches):
    where = os.path.relpath(path, top)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for included in PROJECT_INCLUDE.findall(text):
        parts = included.split("/")
        if len(parts) == 1:
            # Beside the file, or on an include path the build adds.
            if os.path.isfile(os.path.join(os.path.dirname(path), included)):
                continue
            owners = header_folders(top, table, included)
            if len(owners) != 1:
                breaches.append('%s: "%s" is no header of its folder; include it as "folder/%s"' %
                                (where, included, included))
                continue
            other, header = owners[0], included
        elif len(parts) == 2:
            other, header = parts
        else:
            breaches.append('%s: "%s": project headers are included as "folder/header.h"' % (where, included))
            continue
        if other not in table:
            breaches.append('%s: "%s": %s/ is no folder of the layout table' % (where, included, other))
            continue
        if not os.path.isfile(os.path.join(top, other, header)):
            breaches.append('%s: "%s" does not exist' % (where, included))
            continue
        if other == folder:
            continue
        if not may_use(table, folder, other):
            breaches.append('%s: includes "%s", but %s/ may not use %s/' % (where, included, folder, other))
            continue
        doors = table[other][0]
        if "*" not in doors and header not in doors:
            breaches.append('%s: includes "%s", which is not the front door of %s/ (%s)' %
                            (where, included, other, ", ".join(sorted(doors)) or "none"))
    if not knows_window(table, folder):
        for included in SYSTEM_INCLUDE.findall(text):
            if WINDOW_HEADER.match(included):
                breaches.append("%s: includes <%s>, but only app/ and the folders that use it know Dear ImGui" %
                                (where, included))


def library_folders(top, folders):
    """Every target the CMakeLists.txt files define, with its folder."""
    owners = {}
    for folder in folders:
        path = os.path.join(top, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            for target in TARGET_CALL.findall(f.read()):
                owners[target] = folder
    return owners


def check_links(top, table, folder, owners, breaches):
    path = os.path.join(top, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return
    where = os.path.relpath(path, top)
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    for call in LINK_CALL.findall(text):
        for word in call.split():
            if word == WINDOW_LIBRARY and not knows_window(table, folder):
                breaches.append("%s: links %s, but only app/ and the folders that use it know Dear ImGui" %
                                (where, word))
            other = owners.get(word)
            if other and other != folder and not may_use(table, folder, other):
                breaches.append("%s: links %s, but %s/ may not use %s/" % (where, word, folder, other))


def check_built(top, build, table, owners, breaches):
    """The built targets of the folders without a window: no ImGui symbol."""
    checked = 0
    for target, folder in sorted(owners.items()):
        if knows_window(table, folder):
            continue
        for name in ("lib%s.a" % target, target):
            path = os.path.join(build, folder, name)
            if not os.path.isfile(path):
                continue
            listing = subprocess.run(["nm", "-C", path], capture_output=True, text=True)
            if listing.returncode != 0:
                breaches.append("nm cannot read %s: %s" % (path, listing.stderr.strip()))
                continue
            count = sum(1 for line in listing.stdout.splitlines() if "ImGui" in line)
            if count:
                breaches.append("%s/%s: %d Dear ImGui symbols, but %s/ knows no window" %
                                (folder, name, count, folder))
            checked += 1
    if checked == 0:
        breaches.append("no library or program of the folders without a window found in %s" % build)


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    table = read_table(os.path.join(top, "README.md"))
    breaches = []
    present = source_folders(top)
    for folder in sorted(present - set(table)):
        breaches.append("%s/ holds sources but has no row in the README's layout table" % folder)
    for folder in sorted(set(table) - set(os.listdir(top))):
        breaches.append("the layout table names %s/, which does not exist" % folder)
    folders = sorted(set(table) & present)
    for folder in folders:
        for path in sources(top, folder):
            check_includes(top, table, folder, path, breaches)
    owners = library_folders(top, folders)
    for folder in folders:
        check_links(top, table, folder, owners, breaches)
    if len(sys.argv) > 2:
        check_built(top, os.path.abspath(sys.argv[2]), table, owners, breaches)
    for line in breaches:
        print(line)
    if breaches:
        print("%d breach(es) of the layout table of README.md" % len(breaches))
        return 1
    print("layout: %d folders, every include and link line as the table allows" % len(folders))
    return 0


if __name__ == "__main__":
    sys.exit(main())
