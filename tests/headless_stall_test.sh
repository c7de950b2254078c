#!/bin/bash
# A stalled `vorn --headless`: stopped with SIGSTOP for as long as a sender
# takes to send 1,000 "/play" messages at 200 a second (5 s), then continued.
# With the receive buffer it asks for (4 MiB) the kernel drops none and every
# message is received. With a buffer of 16 KiB the kernel drops some, and
# Vorn counts them: in its stop summary, as many as the kernel's own
# RcvbufErrors, and in the recording, as lost notes beside the messages it
# holds. Runs in a network namespace of its own where it may.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
only_loopback
VORN="$BUILD/app/vorn"
SEND="$BUILD/bench/vorn_soak_send"
need_built "$VORN" "$SEND"
need_tools sox ss awk sed

OUT=$(mktemp -d)
VORN_PID=
cleanup() {
    [ -n "$VORN_PID" ] && kill -CONT "$VORN_PID" 2>/dev/null
    stop_pids "$VORN_PID"
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/err.txt" ] && { echo "--- vorn's standard error"; tail -n 40 "$OUT/err.txt"; }
    exit 1
}
cd "$OUT" || exit 1
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
mkdir -p samples/bd
sox -n -r 44100 -c 1 samples/bd/a.wav synth 0.05 sine 440 || fail "sox could not make the sample"

PORT=7795
COUNT=1000
# The kernel's count of datagrams dropped for a full receive buffer, in this
# namespace: the Udp line after its header line.
rcvbuf_errors() {
    awk '/^Udp:/ { if (!col) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") col = i } else { print $col; exit } }' \
        /proc/net/snmp
}
# Nothing left queued on the server's socket.
queue_empty() { [ "$(ss -Huln "sport = :$PORT" | awk '{ print $2; exit }')" = 0 ]; }
# The stop summary: "/play messages: N received, ... N by the kernel ...".
summary_number() { sed -nE "s/.*\/play messages: $1.*/\\1/p" "$OUT/err.txt" | tail -1; }

# stall NAME OPTIONS...: a run stopped while the sender sends; sets
# RECEIVED, KERNEL (Vorn's counts) and ERRORS (the kernel's).
stall() {
    local name=$1; shift
    headless_start "$name" --port "$PORT" --samples samples "$@"
    local before
    before=$(rcvbuf_errors)
    kill -STOP "$VORN_PID"
    "$SEND" --port "$PORT" --count "$COUNT" --rate 200 --bad-every 1000000 --names bd --lead 0.05 \
        >"$OUT/send.txt" 2>&1 || { kill -CONT "$VORN_PID"; fail "the sender failed: $(cat "$OUT/send.txt")"; }
    kill -CONT "$VORN_PID"
    wait_for 150 queue_empty || fail "vorn did not catch up with what was queued"
    headless_stop TERM
    ERRORS=$(($(rcvbuf_errors) - before))
    RECEIVED=$(summary_number '([0-9]+) received')
    KERNEL=$(summary_number '.* ([0-9]+) by the kernel')
    [ -n "$RECEIVED" ] && [ -n "$KERNEL" ] || fail "no summary line"
    echo "$name: $RECEIVED received, $KERNEL dropped by the kernel (RcvbufErrors +$ERRORS)"
}

# --- The buffer Vorn asks for bridges the stall.
stall default
if grep -q '^warning: receive buffer: ' "$OUT/err.txt"; then
    [ "$(id -u)" -eq 0 ] && fail "root was not granted the 4 MiB receive buffer"
    echo "skipped: the system grants less than 4 MiB here and this is not root"
else
    grep -qxF "receive buffer: 4096 KiB, as asked" "$OUT/err.txt" || fail "no receive buffer line"
    [ "$RECEIVED" -eq "$COUNT" ] || fail "$RECEIVED of $COUNT messages received"
    [ "$KERNEL" -eq 0 ] && [ "$ERRORS" -eq 0 ] || fail "the kernel dropped messages: $KERNEL ($ERRORS)"
fi

# --- A tiny buffer: the drops are counted, and the recording says where.
stall tiny --receive-buffer 16 --record set.txt
grep -qxF "receive buffer: 16 KiB, as asked" "$OUT/err.txt" || fail "the 16 KiB buffer is not in the banner"
[ "$KERNEL" -gt 0 ] || fail "no drop counted with a 16 KiB buffer"
[ $((RECEIVED + KERNEL)) -eq "$COUNT" ] || fail "$RECEIVED received and $KERNEL dropped of $COUNT"
[ "$KERNEL" -eq "$ERRORS" ] || fail "Vorn counted $KERNEL drops, the kernel $ERRORS"
recorded=$(grep -cE '^[0-9a-f]{8}\.[0-9a-f]{8} /play ' set.txt)
noted=$(sed -nE 's/^# lost: ([0-9]+) \/play messages here: dropped by the kernel before Vorn read them .*/\1/p' set.txt |
    awk '{ n += $1 } END { print n + 0 }')
[ "$recorded" -eq "$RECEIVED" ] || fail "the recording holds $recorded messages, $RECEIVED were received"
[ "$noted" -eq "$KERNEL" ] || fail "the recording notes $noted dropped, $KERNEL were"
echo "ok: a 5 s stall at 200 messages a second loses nothing; with 16 KiB, $KERNEL drops counted in the summary and the recording"
