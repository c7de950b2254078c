#!/usr/bin/env bash
# The soak run: a running `vorn --headless` (SDL2 output on a PulseAudio null
# sink, so the device is paced like a sound card) takes COUNT /play messages
# over loopback at RATE per second, with mixed samples and effects and one
# undecodable message in a hundred, from bench/'s vorn_soak_send. Resident
# memory (VmRSS) is sampled every 5 s. Criteria:
#   - after the first 100,000 messages (a tenth of a shorter run) resident
#     memory grows by no more than 1 MB;
#   - no message is lost: the kernel drops none (RcvbufErrors and InErrors of
#     /proc/net/snmp stay put, InDatagrams grows by what was sent), and Vorn's
#     own count, which it logs as it stops, holds every message sent and every
#     undecodable one;
#   - the engine clock never restarts (no "xrun" line in Vorn's log).
# The figures, with the command, go to the "soak" section of bench/RESULTS.md;
# the exit status is 1 when a criterion fails.
#
#   tools/dev.sh soak [COUNT]     (builds build-release, runs this in a
#                                  private network namespace)
#   tools/soak.sh BUILD_DIR [COUNT]
#
# It must run inside a private network namespace: Vorn's server binds every
# interface, and the kernel counters are then the namespace's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:?usage: tools/soak.sh BUILD_DIR [COUNT]}
count=${2:-1000000}
rate=2000
bad_every=100
port=7771
vorn="$build/app/vorn"
send="$build/bench/vorn_soak_send"
for f in "$vorn" "$send"; do
    [ -x "$f" ] || { echo "soak: no $f; build it first (tools/dev.sh soak does)" >&2; exit 2; }
done
if ip -o link show | grep -qv ': lo:'; then
    echo "soak: run it in a private network namespace (tools/dev.sh soak does)" >&2
    exit 2
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/vorn-soak-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$out"
}
trap cleanup EXIT

# --- Samples: four folders of short generated sounds ---
mkdir -p "$out/samples"/{bd,sn,hh,pad}
synth() { sox -V1 -q -n -r 44100 -b 16 -c "$2" "$out/samples/$1" synth "${@:3}" norm -3; }
synth bd/0.wav 1 0.15 sine 60 fade 0 0.15 0.1
synth bd/1.wav 1 0.10 sine 80 fade 0 0.10 0.05
synth bd/2.wav 1 0.20 sine 50 fade 0 0.20 0.15
synth sn/0.wav 1 0.12 noise fade 0 0.12 0.1
synth sn/1.wav 1 0.08 pinknoise fade 0 0.08 0.06
synth hh/0.wav 1 0.03 noise highpass 6000
synth hh/1.wav 1 0.05 noise highpass 8000
synth hh/2.wav 1 0.04 whitenoise highpass 7000
synth hh/3.wav 1 0.06 noise highpass 5000
synth pad/0.wav 2 0.30 sine 220 sine 330 fade 0.05 0.30 0.1

# --- A paced sound server: PulseAudio with a null sink ---
mkdir -p "$out/home" "$out/run"
chmod 700 "$out/run"
# No settings file of the user's: Vorn runs with what the command line says.
export HOME="$out/home" XDG_CONFIG_HOME="$out/config" XDG_RUNTIME_DIR="$out/run" PULSE_SERVER="unix:$out/run/pulse.sock"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr \
    --load="module-null-sink sink_name=vorn rate=44100 channels=2" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$out/run/pulse.sock" >"$out/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
# The idle null sink sleeps in long blocks; a low-latency reader and a
# suspend and resume wake it up before Vorn opens its stream. The reader's
# capture of the sink goes to sox, which measures what was heard.
mkfifo "$out/capture"
sox -t raw -r 44100 -e floating-point -b 32 -c 2 "$out/capture" -n remix 1 stat 2>"$out/heard.txt" &
capture_pid=$!
parec -d vorn.monitor --latency-msec=20 --format=float32le --rate=44100 --channels=2 --raw \
    >"$out/capture" 2>"$out/parec.log" &
parec_pid=$!
pids+=($capture_pid $parec_pid)
sleep 0.1
pactl suspend-sink vorn 1
pactl suspend-sink vorn 0

# --- Vorn ---
command=("$vorn" --headless --backend sdl2 --rate 44100 --channels 2 --port "$port" --samples "$out/samples")
SDL_AUDIODRIVER=pulseaudio "${command[@]}" >"$out/vorn.out" 2>"$out/vorn.log" &
vorn_pid=$!
pids+=($vorn_pid)
for _ in $(seq 100); do ss -uln | grep -q ":$port " && break; sleep 0.1; done
ss -uln | grep -q ":$port " || { echo "soak: Vorn does not listen on $port" >&2; cat "$out/vorn.log" >&2; exit 1; }

# Udp counters of this namespace: InDatagrams NoPorts InErrors OutDatagrams
# RcvbufErrors SndbufErrors ...
udp() { awk '/^Udp: [0-9]/ { print $2, $4, $6 }' /proc/net/snmp; }   # InDatagrams InErrors RcvbufErrors
read -r in0 err0 rcvbuf0 < <(udp)

"$send" --port "$port" --count "$count" --rate "$rate" --bad-every "$bad_every" >"$out/send.log" 2>&1 &
send_pid=$!
pids+=($send_pid)
start=$(date +%s.%N)
: >"$out/rss.txt"
while kill -0 "$send_pid" 2>/dev/null; do
    sleep 5
    kill -0 "$vorn_pid" 2>/dev/null || { echo "soak: Vorn ended during the run" >&2; cat "$out/vorn.log" >&2; exit 1; }
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$vorn_pid/status")
    sent=$(awk '/^progress/ { n = $2 } END { print n + 0 }' "$out/send.log")
    t=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
    echo "$t $sent $rss" >>"$out/rss.txt"
done
wait "$send_pid" || { echo "soak: the sender failed" >&2; cat "$out/send.log" >&2; exit 1; }
read -r _ sent _ good _ bad _ failed _ took _ late < <(grep '^sent ' "$out/send.log")

sleep 1
read -r in1 err1 rcvbuf1 < <(udp)
kill -TERM "$vorn_pid"
vorn_status=0
wait "$vorn_pid" || vorn_status=$?
kill "$parec_pid"
wait "$capture_pid" || true
heard=$(awk -F: '/^RMS +amplitude/ { gsub(/ /, "", $2); print $2 }' "$out/heard.txt")
peak=$(awk -F: '/^Maximum amplitude/ { gsub(/ /, "", $2); print $2 }' "$out/heard.txt")
load_failures=$(grep -c -E 'could not|refusing' "$out/vorn.log" || true)

# --- Figures and criteria ---
warmup=$(( count >= 200000 ? 100000 : count / 10 ))
read -r base_t base_rss max_rss last_rss first_rss < <(awk -v w="$warmup" '
    NR == 1 { first = $3 }
    $2 >= w && base == "" { base = $3; bt = $1 }
    base != "" && $3 > max { max = $3 }
    { last = $3 }
    END { print bt + 0, base + 0, max + 0, last + 0, first + 0 }' "$out/rss.txt")
growth=$((max_rss - base_rss))
delivered=$((in1 - in0))
kernel_drops=$(( (rcvbuf1 - rcvbuf0) + (err1 - err0) ))
# Vorn's own count, logged as it stops: "/play messages: N received, N
# Sounds played; dropped: N undecodable, N with speed 0, N without a free
# record, N without their sample, N due too far ahead".
summary=$(grep -o '/play messages: .*' "$out/vorn.log" | tail -1 || true)
read -r vorn_received vorn_played vorn_bad vorn_speed0 vorn_no_record vorn_no_sample vorn_ahead < <(
    sed -E 's/[^0-9]+/ /g' <<<"$summary" | awk '{ print $1 + 0, $2 + 0, $3 + 0, $4 + 0, $5 + 0, $6 + 0, $7 + 0 }')
# The log writes the restart line once, then again with its count "(×N)".
restarts=$(grep -F 'the clock restarted (xrun)' "$out/vorn.log" | sed -nE 's/.*\(xrun\)( \(\xc3\x97([0-9]+)\))?$/\2 1/p' |
    awk '{ n = $1 + 0; if (NF == 1) n = 1; if (n > most) most = n } END { print most + 0 }')

ok() { [ "$1" = yes ] && echo yes || echo no; }
mem_ok=$(ok "$([ "$growth" -le 1024 ] && echo yes)")
lost_ok=$(ok "$([ "$kernel_drops" -eq 0 ] && [ "$delivered" -eq "$sent" ] && [ "$vorn_received" -eq "$sent" ] &&
    [ "$vorn_bad" -eq "$bad" ] && [ "$failed" -eq 0 ] && echo yes)")
clock_ok=$(ok "$([ "$restarts" -eq 0 ] && echo yes)")
exit_ok=$(ok "$([ "$vorn_status" -eq 0 ] && echo yes)")

cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
section=$(cat <<EOF
## Soak

Command: \`tools/dev.sh soak\`, which builds \`build-release\` and runs \`tools/soak.sh build-release\`
in a private network namespace. This run: \`tools/soak.sh $build $count\`; Vorn ran as
\`vorn --headless --backend sdl2 --rate 44100 --channels 2 --port $port --samples SAMPLES\`
on a PulseAudio null sink, fed by \`vorn_soak_send --count $count --rate $rate --bad-every $bad_every\`.

- Date: $(date -u '+%Y-%m-%d %H:%M UTC')
- Machine: $cores cores, ${cpu:-$(uname -m)}

| Figure | Value | Criterion | Met |
|---|---|---|---|
| messages sent (undecodable) | $sent ($bad) in ${took} s | $count at $rate/s | $( [ "$sent" -eq "$count" ] && echo yes || echo no) |
| sender's worst lateness | ${late} ms | | |
| resident memory at start, at message $warmup (${base_t} s), at the end | ${first_rss} kB, ${base_rss} kB, ${last_rss} kB | | |
| growth after message $warmup (largest sample − sample at $warmup) | ${growth} kB | ≤ 1024 kB | $mem_ok |
| datagrams delivered / kernel drops (RcvbufErrors + InErrors) | $delivered / $kernel_drops | $sent / 0 | $lost_ok |
| /play messages Vorn received (undecodable) | $vorn_received ($vorn_bad) | $sent ($bad) | $lost_ok |
| Sounds Vorn played; dropped for no free record, no sample, too far ahead, speed 0 | $vorn_played; $vorn_no_record, $vorn_no_sample, $vorn_ahead, $vorn_speed0 | | |
| clock restarts | $restarts | 0 | $clock_ok |
| samples that did not load (log lines) | $load_failures | 0 | $(ok "$([ "$load_failures" -eq 0 ] && echo yes)") |
| heard on the sink: RMS, peak (first channel) | ${heard:-?}, ${peak:-?} | | |
| Vorn's exit status on SIGTERM | $vorn_status | 0 | $exit_ok |

Resident memory, every tenth sample of the run (seconds, messages sent, kB):

\`\`\`
$(awk '(NR - 1) % 10 == 0 { printf "%6s s %8s %7s kB\n", $1, $2, $3 } END { printf "%6s s %8s %7s kB\n", $1, $2, $3 }' "$out/rss.txt")
\`\`\`
EOF
)
echo "$section"
python3 tools/record_results.py soak <<<"$section"
[ "$mem_ok" = yes ] && [ "$lost_ok" = yes ] && [ "$clock_ok" = yes ] && [ "$exit_ok" = yes ] &&
    [ "$load_failures" -eq 0 ]
