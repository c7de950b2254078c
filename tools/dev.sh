#!/usr/bin/env bash
# Sets a Debian 12 machine up for Vorn (installs the missing packages listed in
# tools/packages.txt, with sudo when not root), builds, and then:
#   tools/dev.sh run [VORN OPTIONS]
#                        starts the desktop program with those options
#                        (tools/dev.sh run --samples ~/samples --start)
#   tools/dev.sh test    runs the whole test suite: normal build, ASan+UBSan
#                        build, and the threaded tests under TSan
#   tools/dev.sh bench   runs vorn_bench in a release build and records the
#                        summary in bench/RESULTS.md
#   tools/dev.sh soak [COUNT]
#                        plays COUNT (default 1,000,000) /play messages into a
#                        running vorn --headless and records resident memory,
#                        losses and clock restarts in bench/RESULTS.md
#   tools/dev.sh package
#                        builds in release mode and makes the Debian package
#                        build-release/vorn_VERSION_ARCH.deb (cpack -G DEB)
#   tools/dev.sh fuzz [SECONDS]
#                        builds the libFuzzer targets of fuzz/ with clang and
#                        runs each for SECONDS (default 600), all at once,
#                        VORN_FUZZ_WORKERS workers each; prints executions,
#                        coverage and findings per target (exit 1 on a finding)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# VORN_JOBS limits parallel build and test jobs (default: every core).
jobs=${VORN_JOBS:-$(nproc)}

install_packages() {
    local missing=()
    while read -r pkg; do
        [ -z "$pkg" ] && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done < <(grep -v '^#' tools/packages.txt)
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...]
build() {
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Runs a command in a private network namespace with loopback up: liblo's
# server binds every interface, so tests keep it off the real network.
in_netns() {
    local unshare=(unshare -n)
    [ "$(id -u)" -ne 0 ] && unshare=(unshare -rn)
    "${unshare[@]}" bash -c 'ip link set lo up && exec "$@"' netns "$@"
}

# The clang tree of the fuzz targets: the project's own sources with the
# fuzzer's coverage hooks and ASan + UBSan (the gcc libraries carry no hooks).
build_fuzz() {
    cmake -S . -B build-fuzz -DVORN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build build-fuzz -j "$jobs" --target fuzz_targets
}

# ctest DIR [ctest options...]
run_ctest() {
    local dir=$1; shift
    in_netns ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

cmd=${1:-}
case "$cmd" in
run)
    shift
    install_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    exec ./build/app/vorn "$@"
    ;;
test)
    install_packages
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=address
    build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread
    echo "== normal build"
    run_ctest build
    echo "== ASan + UBSan build"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    LSAN_OPTIONS=suppressions=$top/tests/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan
    echo "== TSan build (threaded tests)"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp \
        run_ctest build-tsan -R 'Threads\.'
    echo "== fuzz targets over their committed corpora (clang, ASan + UBSan)"
    build_fuzz
    run_ctest build-fuzz
    ;;
soak)
    install_packages
    build build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    in_netns bash tools/soak.sh build-release "${2:-1000000}"
    ;;
fuzz)
    install_packages
    build_fuzz
    exec bash tools/fuzz.sh "${2:-600}"
    ;;
package)
    install_packages
    build build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    (cd build-release && cpack -G DEB)
    ;;
bench)
    install_packages
    build build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    in_netns bash tools/bench_summary.sh build-release
    ;;
*)
    echo "usage: tools/dev.sh run [VORN OPTIONS]|test|package|bench|soak [COUNT]|fuzz [SECONDS]" >&2
    exit 2
    ;;
esac
