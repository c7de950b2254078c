#!/bin/bash
# `cmake --install` into a prefix of its own, as a user installs Vorn: both
# programs in bin/ and running from there, their manual pages rendering
# without a warning and listing every option the program's --help lists, as
# the README's usage does too; the desktop entry and its icon valid and
# naming each other; the systemd user unit valid and running the installed
# vorn --headless, restarting it when it fails.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
need_built "$BUILD/app/vorn" "$BUILD/render/vorn-render" "$BUILD/app/vorn.1" "$BUILD/render/vorn-render.1"
need_tools cmake man groff desktop-file-validate xmllint systemd-analyze

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
PREFIX="$OUT/prefix"
cmake --install "$BUILD" --prefix "$PREFIX" >"$OUT/install.txt" 2>&1 || { cat "$OUT/install.txt"; fail "cmake --install failed"; }

for file in bin/vorn bin/vorn-render share/man/man1/vorn.1 share/man/man1/vorn-render.1 \
    share/applications/vorn.desktop share/icons/hicolor/scalable/apps/vorn.svg lib/systemd/user/vorn.service; do
    [ -f "$PREFIX/$file" ] || fail "$file is not installed"
done
for program in vorn vorn-render; do
    [ -x "$PREFIX/bin/$program" ] || fail "bin/$program is not executable"
done
# Nothing else: no test, benchmark or library of the build.
EXTRA=$(cd "$PREFIX" && find . -type f | sort | grep -v -x -e ./bin/vorn -e ./bin/vorn-render \
    -e ./share/man/man1/vorn.1 -e ./share/man/man1/vorn-render.1 -e ./share/applications/vorn.desktop \
    -e ./share/icons/hicolor/scalable/apps/vorn.svg -e ./lib/systemd/user/vorn.service |
    grep -v -E -e '^\./share/vorn/demo-kit/[a-z]+/[a-z0-9_-]+\.wav$')
[ -z "$EXTRA" ] || fail "installed besides: $EXTRA"

# Started without --samples where no ./samples/ is, the installed program
# takes the demo kit installed beside it.
mkdir "$OUT/elsewhere"
(cd "$OUT/elsewhere" && "$PREFIX/bin/vorn" --list-samples) >"$OUT/kit.txt" 2>&1 || fail "vorn --list-samples failed: $(cat "$OUT/kit.txt")"
grep -q -F "$PREFIX/share/vorn/demo-kit" "$OUT/kit.txt" || fail "the installed vorn does not take the installed demo kit: $(head -3 "$OUT/kit.txt")"
for folder in bd sn hh pad; do
    grep -q -E "^ *$folder +[1-9]" "$OUT/kit.txt" || fail "the installed demo kit has no sounds in $folder: $(cat "$OUT/kit.txt")"
done

# The programs run from where they were installed, with one version.
VERSION=$("$PREFIX/bin/vorn" --version) || fail "vorn --version failed"
[[ "$VERSION" =~ ^vorn\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "vorn --version printed: $VERSION"
VERSION=${VERSION#vorn }
[ "$("$PREFIX/bin/vorn-render" --version)" = "vorn-render $VERSION" ] || fail "vorn-render --version is not $VERSION"

# The README's section of each program's usage.
readme_section() {
    awk -v start="$1" -v stop="$2" '$0 == start { on = 1; next } on && index($0, stop) == 1 { exit } on' "$HERE/../README.md"
}
readme_section "### The command line" "### " >"$OUT/vorn.readme"
readme_section "## Offline rendering" "## " >"$OUT/vorn-render.readme"

for program in vorn vorn-render; do
    page="$PREFIX/share/man/man1/$program.1"
    # The page is the one the program writes from its options table.
    "$BUILD/$([ $program = vorn ] && echo app || echo render)/$program" --man | cmp -s - "$page" ||
        fail "$program.1 is not what $program --man writes"
    warnings=$(groff -man -Tutf8 -k -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $program.1: $warnings"
    MANWIDTH=80 man -l "$page" >"$OUT/$program.txt" 2>"$OUT/$program.man-err" || fail "man -l $program.1 failed"
    [ -s "$OUT/$program.man-err" ] && fail "man -l $program.1 said: $(cat "$OUT/$program.man-err")"
    head -1 "$OUT/$program.txt" | grep -q "^${program^^}(1)" || fail "$program.1 renders without its title: $(head -1 "$OUT/$program.txt")"
    grep -q "^NAME" "$OUT/$program.txt" || fail "$program.1 has no NAME section"
    grep -q "$program $VERSION" "$OUT/$program.txt" || fail "$program.1 does not name version $VERSION"
    # Every option of --help: on the page and in the README.
    "$PREFIX/bin/$program" --help | grep -o '^  --[a-z0-9-]*' | sed 's/^  //' >"$OUT/$program.options"
    [ "$(wc -l <"$OUT/$program.options")" -ge 8 ] || fail "$program --help lists only: $(cat "$OUT/$program.options")"
    while read -r option; do
        grep -q -E -e "^ *$option( |$)" "$OUT/$program.txt" || fail "$program.1 does not list $option"
        grep -q -E -e "$option([^a-z0-9-]|$)" "$OUT/$program.readme" || fail "the README's usage of $program does not name $option"
    done <"$OUT/$program.options"
done

# The desktop entry starts the program on the PATH and shows the icon
# installed beside it.
validation=$(desktop-file-validate "$PREFIX/share/applications/vorn.desktop" 2>&1) ||
    fail "desktop-file-validate: $validation"
[ -z "$validation" ] || fail "desktop-file-validate: $validation"
grep -qx 'Exec=vorn' "$PREFIX/share/applications/vorn.desktop" || fail "the desktop entry does not run vorn"
grep -qx 'Icon=vorn' "$PREFIX/share/applications/vorn.desktop" || fail "the desktop entry does not show the vorn icon"
xmllint --noout "$PREFIX/share/icons/hicolor/scalable/apps/vorn.svg" 2>"$OUT/svg.txt" || fail "the icon is no XML: $(cat "$OUT/svg.txt")"
grep -q '<svg xmlns="http://www.w3.org/2000/svg"[^>]*viewBox=' "$PREFIX/share/icons/hicolor/scalable/apps/vorn.svg" ||
    fail "the icon is no scalable SVG"

# The unit runs the installed vorn without a window and starts it again
# when it fails, but not for a bad settings file.
UNIT="$PREFIX/lib/systemd/user/vorn.service"
grep -qx "ExecStart=$PREFIX/bin/vorn --headless" "$UNIT" || fail "the unit does not run $PREFIX/bin/vorn --headless: $(grep ExecStart "$UNIT")"
grep -qx 'Restart=on-failure' "$UNIT" || fail "the unit does not restart vorn when it fails"
grep -qx 'RestartSec=[0-9]*' "$UNIT" || fail "the unit gives no RestartSec"
grep -qx 'RestartPreventExitStatus=2' "$UNIT" || fail "the unit restarts vorn after a bad setting"
grep -qx 'WantedBy=default.target' "$UNIT" || fail "the unit cannot be enabled for the session"
verified=$(systemd-analyze verify --man=no "$UNIT" 2>&1) || fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify: $verified"
echo "PASS: installed $(cd "$PREFIX" && find . -type f | wc -l) files into a prefix of its own"
