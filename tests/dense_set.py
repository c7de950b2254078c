#!/usr/bin/env python3
"""A dense generated set for the tests that compare a live Vorn with its bounce.

    dense_set.py samples DIR
        writes the set's samples under DIR: five names of three files each,
        mono and stereo, 0.1 to 0.9 s, tones, noise and clicks.
    dense_set.py send PORT SECONDS RATE SEED [LOG]
        sends about RATE full /play messages a second for SECONDS to
        127.0.0.1:PORT, each due 50 to 200 ms (jittered) after it is sent,
        so that they arrive out of time order; with varied names, indices,
        speeds, cut groups, delays, filters, envelopes, crush and coarse.
        Long samples at this density keep more than eight voices playing, so
        voices are stolen all the time. Prints the count sent; LOG, when
        given, receives one line per message (its due time).
    dense_set.py compare LIVE BOUNCE SET CHANNELS
        compares LIVE, the raw float32 capture SDL2's disk driver wrote, with
        BOUNCE, the float WAV vorn-render made of the recording SET: from the
        engine frame the recording began at (its /vorn/bus line), after the
        silent blocks SDL2 writes while the device is still paused, the two
        must be equal byte for byte wherever both run, and that must cover a
        second past the last admission. Prints what it found; exit 1 when
        they differ.
    dense_set.py fraction LIVE BOUNCE CHANNELS
        the share of sounding samples (either side not 0) that are equal
        once the two are aligned at their first sounding frame: how close a
        bounce that is not exact comes. Either may be raw or a float WAV.
"""
import array
import math
import os
import random
import socket
import struct
import sys
import time
import wave

NAMES = ("bd", "sn", "hh", "pad", "noise")


def write_wav(path, channels, frames):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, int(v * 32767)))) for v in frames))


def samples(root):
    rng = random.Random(7)
    for n, name in enumerate(NAMES):
        for index in range(3):
            seconds = 0.1 + 0.4 * ((n + index) % 3) + 0.1 * index
            count = int(44100 * seconds)
            stereo = (n + index) % 2 == 1
            hz = 110 * (n + 1) * (index + 1)
            values = []
            for i in range(count):
                env = 1 - i / count
                if name == "noise" or name == "hh":
                    left = rng.uniform(-0.6, 0.6) * env
                else:
                    left = 0.6 * env * math.sin(2 * math.pi * hz * i / 44100)
                if stereo:
                    values += [left, 0.8 * left + (0.1 if i % 200 < 3 else 0)]
                else:
                    values.append(left)
            write_wav(os.path.join(root, name, "%d.wav" % index), 2 if stereo else 1, values)


def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


TYPES = "iifsffffffsffffffiffffiffffsfffffi"


def message(due, rng):
    sec = int(due)
    usec = int(round((due - sec) * 1e6))
    if usec >= 1000000:
        sec, usec = sec + 1, usec - 1000000
    name = rng.choice(NAMES)
    index = float(rng.randrange(3))
    speed = rng.choice((1, 1, 1, 0.5, 2, -1, 1.5, 0.75, -0.5))
    vowel = rng.choice(("", "", "", "", "a", "o", "e"))
    # The ladder after the vowel filter is left out: its saturation can run
    # away there, which is another matter than the one under test.
    cutoff = 0 if vowel else rng.choice((0, 0, 0, 400, 1200, 3000, 5000))
    resonance = rng.uniform(0.05, 0.3) if cutoff else 0
    shape = rng.choice((0, 0, 0, 0.3, 0.6))
    cut = rng.choice((0, 0, 0, 0, 1, 2, -1))
    delay = rng.choice((0, 0, 0, 0.2, 0.4))
    delaytime = rng.choice((-1, 0.05, 0.125, 0.3)) if delay else -1
    delayfb = rng.choice((-1, 0.3, 0.6)) if delay else -1
    crush = rng.choice((0, 0, 0, 0, 0, 6, -5))
    coarse = rng.choice((0, 0, 0, 0, 0, 3, -4))
    hcutoff = rng.choice((0, 0, 0, 0, 0.02, 0.05))
    hres = rng.uniform(0.05, 0.3) if hcutoff else 0
    bandf = rng.choice((0, 0, 0, 0, 0, 0.1, -0.2))
    bandq = rng.uniform(0.5, 2) if bandf else 0
    loops = rng.choice((0, 0, 0, 0, 0, 2))
    attack, hold, release = rng.choice(((-1, 0, -1), (-1, 0, -1), (0.005, 0.05, 0.1), (0.02, 0, 0.3)))
    begin = rng.choice((0, 0, 0, 0.1, -1)) if cut else rng.choice((0, 0, 0.1))
    end = rng.choice((1, 1, 1, 0.6))
    gain = rng.uniform(1.0, 1.4)
    values = [sec, usec, 0.5625, name, 0, begin, end, speed, rng.random(), 0, vowel, cutoff, resonance, 0,
              shape, 0, gain, cut, delay, delaytime, delayfb, crush, coarse, hcutoff, hres, bandf, bandq, "r",
              loops, index, attack, hold, release, 0]
    out = pad(b"/play") + pad(("," + TYPES).encode())
    for t, v in zip(TYPES, values):
        out += struct.pack(">i", int(v)) if t == "i" else struct.pack(">f", v) if t == "f" else pad(v.encode())
    return out


def send(port, seconds, rate, seed, log=None):
    rng = random.Random(seed)
    start = time.time() + 0.3
    events = []
    t = 0.0
    while t < seconds:
        t += rng.expovariate(rate)
        due = start + 0.2 + t
        lead = rng.uniform(0.05, 0.2)
        events.append((due - lead, due))
    events.sort()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    out = open(log, "w") if log else None
    for send_at, due in events:
        wait = send_at - time.time()
        if wait > 0:
            time.sleep(wait)
        s.sendto(message(due, rng), ("127.0.0.1", port))
        if out:
            out.write("%.6f\n" % due)
    if out:
        out.close()
    print(len(events))


def load(path):
    a = array.array("f")
    a.frombytes(raw_of(path))
    return a


def raw_of(path):
    """The samples of a raw capture, or of a float WAV's data chunk (read
    as it is: a converter would round the floats)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF":
        return data
    at = 12
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if chunk == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    sys.exit("%s holds no data chunk" % path)


def engine_notes(set_path, address):
    """The values of the recording's notes of one address, as text."""
    with open(set_path) as f:
        return [line.split()[3:] for line in f if line.startswith("00000000.00000001 " + address + " ")]


def compare(live_path, bounce_path, set_path, channels):
    live, bounce = raw_of(live_path), raw_of(bounce_path)
    frame = 4 * channels
    if len(bounce) % frame or len(live) % frame:
        sys.exit("a capture holds a part of a frame")
    bus = engine_notes(set_path, "/vorn/bus")
    if not bus:
        sys.exit("the recording notes no bus state")
    start, block = int(bus[0][0]), int(bus[0][1])
    admits = engine_notes(set_path, "/vorn/admit")
    last = max(int(a[1]) for a in admits) if admits else start
    print("live %d frames, bounce %d frames from engine frame %d, last admission at %d"
          % (len(live) // frame, len(bounce) // frame, start, last))
    # SDL2 writes silent blocks while the device is still paused, before the
    # engine's first block; the engine's frame 0 follows them.
    for paused in range(17):
        at = (paused * block + start) * frame
        if at > len(live):
            break
        n = min(len(bounce), len(live) - at)
        if live[at:at + n] != bounce[:n]:
            continue
        if live[:paused * block * frame].strip(b"\0"):
            continue
        if n // frame < last - start + 44100:
            sys.exit("equal, but only over %d frames, which end before a second after the last admission"
                     % (n // frame))
        sounding = sum(1 for v in array.array("f", bounce[:n]) if v != 0)
        print("byte for byte equal over %d frames (%d sounding samples), after %d paused blocks"
              % (n // frame, sounding, paused))
        return
    fraction(live_path, bounce_path, channels)
    sys.exit("the bounce equals the live output at no offset")


def fraction(live_path, bounce_path, channels):
    a, b = load(live_path), load(bounce_path)
    def first(x):
        for k, v in enumerate(x):
            if v != 0:
                return k - k % channels
        return 0
    a = a[first(a):]
    b = b[first(b):]
    n = min(len(a), len(b))
    sounding = equal = 0
    for k in range(n):
        if a[k] != 0 or b[k] != 0:
            sounding += 1
            if struct.pack("f", a[k]) == struct.pack("f", b[k]):
                equal += 1
    print("%.4f%% of %d sounding samples equal" % (100.0 * equal / max(sounding, 1), sounding))


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "samples":
        samples(sys.argv[2])
    elif what == "send":
        send(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]),
             sys.argv[6] if len(sys.argv) > 6 else None)
    elif what == "compare":
        compare(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif what == "fraction":
        fraction(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)
