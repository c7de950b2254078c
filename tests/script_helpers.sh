# Helpers the shell tests source: a network namespace of the test's own,
# what the test needs, stopping what it started, waiting, telling a sound in a raw capture, sending a "/play", a virtual X
# display, reading the text of a window, and a PulseAudio null-sink server
# of the test's own.
# Every process started here is stopped by its pid.

# own_network_namespace ARGS...: runs the calling script again, with ARGS,
# inside a private network namespace with loopback up, where the machine
# lets it (root: unshare -n; others: unshare -rn); returns at once inside
# it, or where no namespace can be had. The OSC server listens on every
# interface, so tests keep it off the machine's network, and a fixed port
# cannot meet a test running beside them.
own_network_namespace() {
    [ -n "${VORN_OWN_NETNS:-}" ] && return 0
    local flags
    for flags in -n -rn; do
        if unshare "$flags" true 2>/dev/null; then
            VORN_OWN_NETNS=1 exec unshare "$flags" bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
        fi
    done
}

# only_loopback: the test runs where loopback is the only network link, or
# fails saying how to give it one.
only_loopback() {
    if ip -o link show | grep -qv ': lo:'; then
        echo "not in a private network namespace; run: unshare -n bash -c 'ip link set lo up && ...'"
        exit 1
    fi
}

# need_built FILE...: each file of the build is there, or the test fails
# naming the first that is not.
need_built() {
    local file
    for file in "$@"; do [ -e "$file" ] || { echo "$file is not built"; exit 1; }; done
}

# need_tools TOOL...: each tool is on the PATH, or the test fails naming the
# first that is not.
need_tools() {
    local tool
    for tool in "$@"; do command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 1; }; done
}

# stop_pids PID...: stops each process started by the test (empty ones are
# skipped) and waits for it; one still there 10 s after SIGTERM (stuck on its
# way out) gets SIGKILL, so that a test ends rather than waiting for it.
stop_pids() {
    local pid
    for pid in "$@"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || continue
        wait_within 10 not_running "$pid" || { echo "process $pid did not end on SIGTERM: killed"; kill -KILL "$pid" 2>/dev/null; }
        wait "$pid" 2>/dev/null
    done
    return 0
}
# not_running PID: the process has ended (its status may still wait to be read).
not_running() { ! kill -0 "$1" 2>/dev/null || ps -o stat= -p "$1" 2>/dev/null | grep -q '^Z'; }

# watchdog SECONDS: should the test still run SECONDS s from now, says what
# it was running and ends it: its commands first, then the test itself, whose
# EXIT trap stops what it started. Set below ctest's timeout, which ends a
# test without a word.
watchdog() {
    local test_pid=$$ seconds=$1
    (
        me=$BASHPID
        end=$(( $(date +%s) + seconds ))
        while kill -0 "$test_pid" 2>/dev/null; do
            if [ "$(date +%s)" -ge "$end" ]; then
                # Every process below the test but this one: pid, seconds, command.
                echo "FAIL: the test still runs after $seconds s; it was running:"
                ps -eo pid=,ppid=,etimes=,args= | awk -v top="$test_pid" -v me="$me" '
                    { parent[$1] = $2; line[$1] = $0; order[NR] = $1 }
                    END { for (i = 1; i <= NR; i++) { p = order[i]
                              for (q = parent[p]; q > 1 && q != top && q != me; q = parent[q]) ;
                              if (q == top && p != me) print "  " line[p] } }'
                for pid in $(ps -o pid= --ppid "$test_pid"); do
                    [ "$pid" != "$me" ] && kill -TERM "$pid" 2>/dev/null
                done
                kill -TERM "$test_pid" 2>/dev/null
                exit 0
            fi
            sleep 1
        done
    ) &
}

# wait_for TRIES COMMAND...: tries the command up to TRIES times, a tenth of a
# second apart, until it succeeds: TRIES tenths of a second for a quick
# command; a slow one (a screenshot read by tesseract) gets as many tries
# however busy the machine.
wait_for() {
    local tries=$1; shift
    for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
    return 1
}

# wait_within SECONDS COMMAND...: tries the command, a tenth of a second
# apart, until it succeeds or SECONDS have gone by, however long each try
# takes (one reading a capture that keeps growing takes longer each time);
# a last try is made at the end.
wait_within() {
    local end=$(( $(date +%s%N) + $1 * 1000000000 )); shift
    while [ "$(date +%s%N)" -lt "$end" ]; do "$@" && return 0; sleep 0.1; done
    "$@"
}

# window_of PID NAME [SECONDS]: prints the id of the window named NAME (a
# regular expression) that process PID shows, once it shows it, within
# SECONDS (20). It is found by its process, so that no window of an earlier
# run can stand in for it. A search meeting a window that goes away (SDL2
# makes and drops one while it sets up OpenGL) ends with an X error, and is
# made again.
window_of() {
    local pid=$1 name=$2 end=$((SECONDS + ${3:-20})) wid left
    while [ "$SECONDS" -lt "$end" ] && kill -0 "$pid" 2>/dev/null; do
        # At least a second: "timeout 0" would not time out at all.
        left=$((end - SECONDS)); [ "$left" -ge 1 ] || left=1
        wid=$(timeout "$left" xdotool search --sync --all --pid "$pid" --name "$name" 2>/dev/null | head -1)
        [ -n "$wid" ] && { echo "$wid"; return 0; }
        sleep 0.1
    done
    return 1
}

# window_gone PID: no window of process PID is left; the X server drops a
# program's windows once it sees the program gone.
window_gone() {
    local ids
    ids=$(timeout 10 xdotool search --pid "$1" 2>/dev/null)
    [ $? -ne 124 ] && [ -z "$ids" ]
}

# window_launch [OPTIONS...]: starts $VORN in a window with its own empty
# settings folder (the audio to $CAPTURE, $OUT/capture.raw unless set), sets
# VORN_PID and WID, and waits for its panel (Silence all read in
# $SILENCE_AREA, the 400 x 600 window's controls unless set). The test's own
# fail ends it when any step does not come.
window_launch() {
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" XDG_CONFIG_HOME="$OUT/config" \
    SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="${CAPTURE:-$OUT/capture.raw}" \
        "$VORN" "$@" >"$OUT/vorn.out" 2>&1 &
    VORN_PID=$!
    WID=$(window_of "$VORN_PID" '^Vorn$' 30) ||
        fail "no window named Vorn (vorn $(kill -0 "$VORN_PID" 2>/dev/null && echo runs || echo ended))"
    wait_for 100 word_box "$WID" Silence ${SILENCE_AREA:-400 70 0 205} >/dev/null || fail "the panel shows no Silence all"
}

# window_quit: ends the window_launch'ed Vorn with SIGTERM, which must give
# status 0, and waits until its window is gone, so that the next launch
# cannot find this one.
window_quit() {
    kill -TERM "$VORN_PID"
    wait_within 30 not_running "$VORN_PID" || fail "vorn did not end within 30 s of SIGTERM"
    wait "$VORN_PID"
    local rc=$? pid=$VORN_PID
    VORN_PID=
    [ "$rc" -eq 0 ] || fail "vorn ended with status $rc"
    wait_within 20 window_gone "$pid" || fail "the window outlived the program"
}

# clock_restarts FILE: how many times the clock restarted in a run whose log
# FILE holds: the log writes the line once, then again with its count.
clock_restarts() {
    grep -F 'the clock restarted (xrun)' "$1" | sed -nE 's/.*\(xrun\)( \(\xc3\x97([0-9]+)\))?$/\2 1/p' |
        awk '{ n = $1 + 0; if (NF == 1) n = 1; if (n > most) most = n } END { print most + 0 }'
}

# above A B: A > B, for decimal numbers.
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# xvfb_up DIR SCREEN [XVFB OPTIONS...]: starts Xvfb on a free display with a
# screen of SCREEN (WxHxDEPTH), its number written to DIR/display and its
# output to DIR/xvfb.log; sets XVFB_PID (the caller stops it) and exports
# DISPLAY. Fails when no display number came within 10 s. The server runs
# without its reset: by default it resets once its last client has gone (a
# program a test ends before it starts the next), and a client that connects
# while it does so (the next program, or an xdotool looking for its window)
# waits for the server for ever.
xvfb_up() {
    local dir=$1 screen=$2; shift 2
    Xvfb -displayfd 3 -noreset "$@" -screen 0 "$screen" -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    XVFB_PID=$!
    # A watchdog only: on a busy machine Xvfb may take seconds to start.
    if ! wait_within 60 test -s "$dir/display"; then
        echo "Xvfb's output:"; tail -n 20 "$dir/xvfb.log"
        return 1
    fi
    export DISPLAY=":$(cat "$dir/display")"
}

# headless_start NAME ARGS...: starts "$VORN" --headless ARGS with SDL2's
# disk driver writing its audio to $OUT/NAME.raw and its standard output and
# error to $OUT/out.txt and $OUT/err.txt; sets VORN_PID and waits up to 15 s
# for the banner's last line, else calls the test's fail.
headless_start() {
    local name=$1; shift
    # Emptied before the start: the shell started in the background opens
    # them only once it runs, which on a busy machine can be after the wait
    # below has read the banner of the run before.
    : >"$OUT/out.txt"; : >"$OUT/err.txt"
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$OUT/$name.raw" "$VORN" --headless "$@" >"$OUT/out.txt" 2>"$OUT/err.txt" &
    VORN_PID=$!
    wait_within 15 grep -q '^running; ' "$OUT/err.txt" || fail "no banner within 15 s"
}

# headless_stop [SIGNAL]: sends SIGNAL (TERM unless given) to VORN_PID and
# expects status 0 within 10 s, else calls the test's fail.
headless_stop() {
    local signal=${1:-TERM}
    kill "-$signal" "$VORN_PID"
    wait_within 10 not_running "$VORN_PID" || fail "vorn did not end within 10 s of $signal"
    wait "$VORN_PID"
    local rc=$?
    VORN_PID=
    [ "$rc" -eq 0 ] || fail "vorn ended with status $rc after $signal"
}

# sound_in FILE HZ [CHANNELS]: the raw capture (interleaved 32-bit floats at
# 44100 Hz, 2 channels unless given) holds about 0.3 s of a sine of HZ in its
# first channel, told by its zero crossings, followed by at least 0.1 s of
# quiet. Prints what it found.
sound_in() {
    local channels=${3:-2}
    [ -s "$1" ] || { echo "no audio captured"; return 1; }
    od -An -v -f -w$((4 * channels)) "$1" | awk -v hz="$2" '
        { x = $1 + 0; n++
          if (x > 0.01 || x < -0.01) { if (!first) first = n; last = n; if (x > peak) peak = x }
          if (first && (x > 0) != (prev > 0) && n <= last + 1) crossings++
          prev = x }
        END {
          if (!first) { print "silence"; exit 1 }
          span = (last - first + 1) / 44100
          freq = crossings / 2 / span
          printf "sound %.3f s, %.0f Hz, peak %.3f\n", span, freq, peak
          exit !(span > 0.2 && span < 0.45 && freq > hz * 0.9 && freq < hz * 1.1 && peak > 0.02 &&
                 n - last > 4410) }'
}

# silent_in FILE: the raw capture holds nothing above 0.01.
silent_in() {
    [ -e "$1" ] || return 1
    od -An -v -f "$1" | awk '{ for (i = 1; i <= NF; i++) if ($i > 0.01 || $i < -0.01) exit 1 }'
}

# send_play PORT NAME: one full "/play" of sample NAME, due now, at gain
# setting 2 (full level), centred.
send_play() {
    oscsend 127.0.0.1 "$1" /play iifsffffffsffffffiffffiffffsfffffi "$(date +%s)" 0 0.5625 "$2" 0 0 1 1 0.5 0 \
        "" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 r 0 0 -1 0 -1 0
}

# screen_text WINDOW [W H X Y]: the text tesseract reads in a window (or in
# an area of it), the light-on-dark panel turned dark on light and enlarged
# for it. Letters it mixes up in the panel's font read as one: O, o and @ as
# 0; I, l, i and | as 1.
screen_text() {
    local shot
    shot=$(mktemp --suffix=.png)
    timeout 20 import -window "$1" "$shot" 2>/dev/null || { rm -f "$shot"; return 1; }
    [ $# -ge 5 ] && convert "$shot" -crop "$2x$3+$4+$5" +repage "$shot"
    convert "$shot" -colorspace Gray -negate -resize 400% -threshold 70% "$shot"
    # One thread: its parallel parts wait for each other spinning, which on
    # a machine whose every core is busy can make one read take 25 s.
    OMP_THREAD_LIMIT=1 timeout 60 tesseract "$shot" - --psm 6 2>/dev/null | fold_text
    rm -f "$shot"
}
fold_text() { tr 'Oo@Ili|' '0001111'; }

# shows_text WINDOW TEXT [W H X Y]: the window (or that area of it) shows
# TEXT; a leading ^ asks for it at the start of a line. Prints what it read
# when it does not.
shows_text() {
    local shown want
    shown=$(screen_text "$1" "${@:3}")
    want=$(printf '%s' "$2" | fold_text)
    grep -q -- "$want" <<<"$shown" && return 0
    echo "read: $shown"
    return 1
}

# word_box WINDOW WORD [W H X Y]: "X Y W H", the box in window pixels (to a
# third of a pixel) of the first word tesseract reads as WORD in the window
# (or in that area of it), read as screen_text reads (and its letters
# folded the same way); fails when no word is read so.
word_box() {
    local shot want rc dx=0 dy=0
    shot=$(mktemp --suffix=.png)
    timeout 20 import -window "$1" "$shot" 2>/dev/null || { rm -f "$shot"; return 1; }
    if [ $# -ge 6 ]; then
        convert "$shot" -crop "$3x$4+$5+$6" +repage "$shot"
        dx=$5 dy=$6
    fi
    convert "$shot" -colorspace Gray -negate -resize 300% -threshold 70% "$shot"
    want=$(printf '%s' "$2" | fold_text)
    OMP_THREAD_LIMIT=1 timeout 60 tesseract "$shot" - --psm 11 tsv 2>/dev/null | awk -F'\t' -v want="$want" -v dx="$dx" -v dy="$dy" '
        $1 == 5 { w = $12; gsub(/[Oo@]/, "0", w); gsub(/[Ili|]/, "1", w)
                  if (w == want) { printf "%.2f %.2f %.2f %.2f\n", dx + $7 / 3, dy + $8 / 3, $9 / 3, $10 / 3
                                   found = 1; exit } }
        END { exit !found }'
    rc=$?
    rm -f "$shot"
    return $rc
}

# click_word WINDOW WORD [DX [W H X Y]]: clicks the middle of WORD's box, as
# word_box finds it (in that area of the window), (DX pixels
# right of it, or left when negative), then clicks the window's top left
# corner, bare panel, so that no hovered widget changes what the next
# screenshot reads (SDL2 under Xvfb learns where the pointer is from clicks
# only: it takes no note of a pointer moved by xdotool); fails when the word
# is not read.
click_word() {
    local box
    box=$(word_box "$1" "$2" "${@:4}") || return 1
    read -r x y w h <<<"$box"
    timeout 10 xdotool mousemove --window "$1" "$(awk -v x="$x" -v w="$w" -v d="${3:-0}" 'BEGIN { printf "%d", x + w / 2 + d }')" \
        "$(awk -v y="$y" -v h="$h" 'BEGIN { printf "%d", y + h / 2 }')" click 1
    timeout 10 xdotool mousemove --window "$1" 1 1 click 1
}

# pulse_up DIR SINK...: a PulseAudio daemon reachable only through its socket
# in DIR, with one null sink per SINK ("name:channels:description"), each
# recorded from its monitor into DIR/NAME.raw (2 channels, 44100 Hz), the
# server holding each recording's stream. Sets PULSE_PID and PAREC_PIDS
# (pulse_down stops them), and PULSE_ANSWERED, the time (seconds since the
# epoch) the server first answered.
pulse_up() {
    local dir=$1; shift
    mkdir -p "$dir/home" "$dir/run"; chmod 700 "$dir/run"
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_SERVER="unix:$dir/run/pulse.sock"
    local loads=()
    local sink name channels description
    for sink in "$@"; do
        IFS=: read -r name channels description <<<"$sink"
        loads+=("--load=module-null-sink sink_name=$name rate=44100 channels=$channels sink_properties=device.description=$description")
    done
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr "${loads[@]}" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/run/pulse.sock" >"$dir/pulse.log" 2>&1 &
    PULSE_PID=$!
    # Bounded: a client can hang on a server that is still starting up.
    wait_for 100 timeout 10 pactl info >/dev/null 2>&1 || return 1
    # When it first answered, for tests that time what follows.
    PULSE_ANSWERED=$(date +%s.%N)
    PAREC_PIDS=()
    for sink in "$@"; do
        IFS=: read -r name channels description <<<"$sink"
        parec -d "$name.monitor" --latency-msec=20 --format=float32le --rate=44100 --channels=2 --raw \
            >"$dir/$name.raw" 2>"$dir/parec-$name.log" &
        PAREC_PIDS+=($!)
    done
    wait_for 100 pulse_recording "$#" || return 1
    # An idle null sink sleeps in long blocks; a suspend and resume wakes it.
    for sink in "$@"; do
        IFS=: read -r name channels description <<<"$sink"
        timeout 10 pactl suspend-sink "$name" 1 && timeout 10 pactl suspend-sink "$name" 0 || return 1
    done
}

# pulse_recording COUNT: the server records at least COUNT streams.
pulse_recording() { [ "$(timeout 10 pactl list short source-outputs 2>/dev/null | wc -l)" -ge "$1" ]; }

pulse_down() {
    local pid
    for pid in "${PAREC_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    PAREC_PIDS=()
    [ -n "${PULSE_PID:-}" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
    PULSE_PID=
}
