#!/bin/bash
# Floods cannot fill the disk through standard error: `vorn --headless`
# flooded for 10 s with messages to 50,000 other addresses, "/play" messages
# due an hour and more ahead, datagrams liblo cannot read and one repeated
# message, then with 100,000 distinct unknown sample names, writes at most
# 1,000 lines for each, and every message is still counted: on its own line,
# on a repeated line's "(×N)", or in a summary ("N more ... in the last
# 10 s"). Runs in a network namespace of its own where it may.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
only_loopback
VORN="$BUILD/app/vorn"
need_built "$VORN"
need_tools python3 ss awk sed

OUT=$(mktemp -d)
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID"
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/err.txt" ] && { echo "--- vorn's standard error (last lines)"; tail -n 30 "$OUT/err.txt"; }
    exit 1
}
cd "$OUT" || exit 1
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
mkdir -p samples

PORT=7796
# flood KIND COUNT RATE: sends COUNT datagrams of KIND to the port at RATE a
# second, in order on a fixed schedule, then prints what it sent of each
# kind. Loopback only; it stops by itself.
flood() {
    python3 - "$PORT" "$@" <<'EOF'
import socket, struct, sys, time

port, kind, count, rate = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

def pad(b):
    return b + b"\0" * (4 - len(b) % 4)

def message(address, types, values):
    out = pad(address.encode()) + pad(("," + types).encode())
    for t, v in zip(types, values):
        out += struct.pack(">i", v) if t == "i" else struct.pack(">f", v) if t == "f" else pad(v.encode())
    return out

PLAY = "iifsffffffsffffffiffffiffffsfffffi"
def play(seconds, name):
    values = []
    for i, t in enumerate(PLAY):
        values.append({0: seconds, 3: name, 6: 1.0, 7: 1.0, 10: "", 16: 1.0, 27: "r"}.get(i, 0 if t == "i" else 0.0))
    return message("/play", PLAY, values)

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sent = {}
start = time.monotonic()
now = int(time.time())
for n in range(count):
    due = start + n / rate
    wait = due - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    if kind == "names":
        what, data = "names", play(now, "unknown%d" % n)
    else:
        what = ("other", "early", "invalid", "same")[n % 4]
        if what == "other":
            data = message("/other/%d" % n, "i", [n])
        elif what == "early":
            # A second further ahead each time: distinct lines.
            data = play(now + 3600 + n, "bd")
        elif what == "invalid":
            # A type liblo does not know: it cannot read the message.
            data = pad(("/broken/%d" % n).encode()) + pad(b",q") + b"\0" * 4
        else:
            data = message("/same", "i", [7])
    sock.sendto(data, ("127.0.0.1", port))
    sent[what] = sent.get(what, 0) + 1
for what, n in sorted(sent.items()):
    print(what, n)
EOF
}
queue_empty() { [ "$(ss -Huln "sport = :$PORT" | awk '{ print $2; exit }')" = 0 ]; }
# Lines of standard error after the banner that match a pattern.
lines_of() { grep -cE -- "$1" "$OUT/err.txt"; }
# The sum of the counts of the summaries that match a pattern.
summed() {
    grep -E -- "[0-9,]+ more $1 in the last [0-9]+ s\$" "$OUT/err.txt" |
        sed -nE 's/^.{24}([0-9,]+) more .*/\1/p' | tr -d , | awk '{ n += $1 } END { print n + 0 }'
}
kernel_drops() { sed -nE 's/.*\/play messages: .* ([0-9]+) by the kernel .*/\1/p' "$OUT/err.txt"; }
# what_sent KIND: the count the sender printed for KIND.
what_sent() { awk -v k="$1" '$1 == k { print $2 }' "$OUT/sent.txt"; }

# --- 10 s of four floods at once, 5,000 datagrams a second.
headless_start mixed --port "$PORT" --samples samples
banner=$(wc -l <"$OUT/err.txt")
flood mixed 50000 5000 >"$OUT/sent.txt" || fail "the sender failed"
wait_for 150 queue_empty || fail "vorn did not catch up"
headless_stop TERM
written=$(($(wc -l <"$OUT/err.txt") - banner))
echo "10 s of floods, $(what_sent other) + $(what_sent early) + $(what_sent invalid) + $(what_sent same) datagrams: $written lines"
[ "$written" -le 1000 ] || fail "$written lines for 10 s of floods"
[ "$(kernel_drops)" = 0 ] || fail "the kernel dropped $(kernel_drops) datagrams: the counts cannot be checked"
other=$(($(lines_of '^.{24}path: </other/[0-9]+> ') + $(summed 'messages to other addresses')))
[ "$other" -eq "$(what_sent other)" ] || fail "$other of $(what_sent other) messages to other addresses counted"
early=$(($(lines_of '^.{24}play server dropped a message due ') + $(summed '/play messages due too far ahead')))
[ "$early" -eq "$(what_sent early)" ] || fail "$early of $(what_sent early) early messages counted"
grep -qE "[0-9]+ due too far ahead," "$OUT/err.txt" &&
    [ "$(sed -nE 's/.*, ([0-9]+) due too far ahead,.*/\1/p' "$OUT/err.txt")" -eq "$(what_sent early)" ] ||
    fail "the stop summary does not count every early message"
invalid=$(($(lines_of '^.{24}liblo server error [0-9]+ in path /broken/') + $(summed 'liblo server errors')))
[ "$invalid" -eq "$(what_sent invalid)" ] || fail "$invalid of $(what_sent invalid) unreadable datagrams counted"
# The repeated message: written once, then with its count; the last count
# is every one of them.
same=$(grep -E '^.{24}path: </same> arg 0 .i. 7' "$OUT/err.txt" | tail -1 | sed -nE 's/.*\(\xc3\x97([0-9]+)\)$/\1/p')
[ "${same:-0}" -eq "$(what_sent same)" ] || fail "the repeated message's count is ${same:-none}, not $(what_sent same)"

# --- 100,000 distinct unknown sample names.
headless_start names --port "$PORT" --samples samples
banner=$(wc -l <"$OUT/err.txt")
flood names 100000 20000 >"$OUT/sent.txt" || fail "the sender failed"
wait_for 150 queue_empty || fail "vorn did not catch up"
# The loads finish once the loading count is back to nothing: the stop
# summary counts every Sound without its sample.
headless_stop TERM
written=$(($(wc -l <"$OUT/err.txt") - banner))
echo "100,000 distinct unknown names: $written lines"
[ "$written" -le 1000 ] || fail "$written lines for 100,000 unknown names"
missing=$(sed -nE 's/.*, ([0-9]+) without their sample,.*/\1/p' "$OUT/err.txt")
unknown=$(($(lines_of "^.{24}no folder 'unknown[0-9]+' in samples root samples$") + $(summed "lines like \"no folder '…\"")))
[ "$unknown" -eq "$missing" ] || fail "$unknown unknown names counted in the log, $missing in the summary"
[ "$missing" -gt 0 ] || fail "no unknown name counted"
echo "ok: floods are summed up in at most 1,000 lines, every message counted"
