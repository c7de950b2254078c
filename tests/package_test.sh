#!/bin/bash
# The Debian package, as `tools/dev.sh package` makes it (cpack -G DEB), from
# this build: named and numbered with the project's one version, holding the
# programs, their manual pages, the desktop entry, the icon and the user
# unit under /usr; both programs run from the unpacked package; and its
# Depends, computed from the programs, name every library they link, so
# that apt brings each onto a fresh machine.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
need_built "$BUILD/CPackConfig.cmake" "$BUILD/app/vorn" "$BUILD/render/vorn-render"
need_tools cpack dpkg-deb dpkg-shlibdeps dpkg readelf ldd

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
VERSION=$("$BUILD/app/vorn" --version) || fail "vorn --version failed"
VERSION=${VERSION#vorn }
ARCH=$(dpkg --print-architecture)

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$OUT/package" >"$OUT/cpack.txt" 2>&1 ||
    { cat "$OUT/cpack.txt"; fail "cpack -G DEB failed"; }
DEB="$OUT/package/vorn_${VERSION}_${ARCH}.deb"
[ -f "$DEB" ] || fail "no $(basename "$DEB"); cpack made: $(ls "$OUT/package")"
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = vorn ] || fail "the package is named $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "the package's version is $(field Version), vorn's $VERSION"
[ "$(field Architecture)" = "$ARCH" ] || fail "the package is for $(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "the package has no Maintainer or Description"

# What it holds, and nothing else.
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $6 }' | sort >"$OUT/files.txt"
printf '%s\n' ./usr/bin/vorn ./usr/bin/vorn-render ./usr/lib/systemd/user/vorn.service \
    ./usr/share/applications/vorn.desktop ./usr/share/icons/hicolor/scalable/apps/vorn.svg \
    ./usr/share/man/man1/vorn-render.1 ./usr/share/man/man1/vorn.1 >"$OUT/want.txt"
# and the demo kit the build made.
(cd "$BUILD/demo-kit" && find . -type f -name '*.wav') | sed 's|^\.|./usr/share/vorn/demo-kit|' >>"$OUT/want.txt"
sort -o "$OUT/want.txt" "$OUT/want.txt"
diff "$OUT/want.txt" "$OUT/files.txt" >"$OUT/files.diff" || fail "the package holds otherwise: $(cat "$OUT/files.diff")"

# Unpacked, both programs run and the unit runs the one the package puts
# in /usr/bin.
ROOT="$OUT/root"
dpkg-deb -x "$DEB" "$ROOT" || fail "dpkg-deb -x failed"
[ "$("$ROOT/usr/bin/vorn" --version)" = "vorn $VERSION" ] || fail "the packaged vorn --version fails"
[ "$("$ROOT/usr/bin/vorn-render" --version)" = "vorn-render $VERSION" ] || fail "the packaged vorn-render --version fails"
grep -qx 'ExecStart=/usr/bin/vorn --headless' "$ROOT/usr/lib/systemd/user/vorn.service" ||
    fail "the packaged unit runs: $(grep ExecStart "$ROOT/usr/lib/systemd/user/vorn.service")"
# Without --samples, the packaged vorn takes the demo kit beside it.
mkdir "$OUT/elsewhere"
(cd "$OUT/elsewhere" && "$ROOT/usr/bin/vorn" --list-samples) >"$OUT/kit.txt" 2>&1 ||
    fail "the packaged vorn --list-samples fails: $(cat "$OUT/kit.txt")"
grep -q -F "$ROOT/usr/share/vorn/demo-kit (the demo kit" "$OUT/kit.txt" ||
    fail "the packaged vorn does not take its demo kit: $(head -1 "$OUT/kit.txt")"

# Depends names the libraries' packages...
DEPENDS=$(field Depends)
echo "Depends: $DEPENDS"
depends_on() { tr ',' '\n' <<<"$DEPENDS" | sed 's/^ *//; s/ .*//' | grep -qx "$1"; }
for package in libsdl2-2.0-0 libportaudio2 liblo7 libsndfile1 libsamplerate0 libc6 libstdc++6; do
    depends_on "$package" || fail "Depends lacks $package"
done
# ... and the package of every library either program links directly
# (their own dependencies bring the rest).
for program in vorn vorn-render; do
    readelf -d "$ROOT/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$OUT/$program.needed"
    [ -s "$OUT/$program.needed" ] || fail "readelf names no library $program links"
    while read -r library; do
        path=$(ldd "$ROOT/usr/bin/$program" | awk -v l="$library" '$1 == l { print $3 }')
        [ -n "$path" ] || fail "$program links $library, which this machine lacks"
        owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1)
        [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1)
        [ -n "$owner" ] || fail "no Debian package holds $path ($library of $program)"
        depends_on "$owner" || fail "$program links $library of $owner, which Depends lacks"
    done <"$OUT/$program.needed"
done
# The window's font is read at run time, where no library names it.
[ "$(field Recommends)" = "fonts-dejavu-core" ] || fail "Recommends is \"$(field Recommends)\", not fonts-dejavu-core"
echo "PASS: $(basename "$DEB") holds $(wc -l <"$OUT/files.txt") files and runs unpacked"
