#!/usr/bin/env python3
"""Writes the binary seeds of fuzz/corpus/play and fuzz/corpus/wav.

    python3 fuzz/seeds.py

Each seed is described here, where it can be read; the files it writes are
committed beside the fuzzer's own reproducers, which are never rewritten.
The text corpora (sample_name, score) are written by hand.
"""
import os
import struct

TOP = os.path.dirname(os.path.abspath(__file__))

# --- OSC -------------------------------------------------------------------

def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def osc(address, *args):
    """One OSC message; args are (tag, value) pairs."""
    tags = "".join(t for t, _ in args)
    out = pad(address.encode()) + pad(("," + tags).encode())
    for tag, v in args:
        if tag == "i":
            out += struct.pack(">i", v)
        elif tag == "h":
            out += struct.pack(">q", v)
        elif tag == "f":
            out += struct.pack(">f", v)
        elif tag == "d":
            out += struct.pack(">d", v)
        elif tag in "sS":
            out += pad(v.encode())
        elif tag == "b":
            out += struct.pack(">i", len(v)) + v + b"\0" * ((4 - len(v) % 4) % 4)
        elif tag in "TFNI":
            pass
        else:
            raise ValueError(tag)
    return out


# The fields of a full /play, by name, with what a sequencer sends for an
# event without effects. The harness's engine time starts at 1000 s.
DEFAULTS = dict(sec=1000, usec=0, cps=0.5625, s="bd", p4=0.0, begin=0.0, end=1.0, speed=1.0, pan=0.5,
                p9=0.0, vowel="", cutoff=0.0, resonance=0.0, accelerate=0.0, shape=0.0, p15=0.0,
                gain=1.0, cut=0, delaysend=0.0, delaytime=-1.0, delayfeedback=-1.0, crush=0.0,
                coarse=0, hcutoff=0.0, hresonance=0.0, bandf=0.0, bandq=0.0, unit="r", loops=0.0,
                n=0.0, attack=-1.0, hold=0.0, release=-1.0, p33=0)
TYPES = "iifsffffffsffffffiffffiffffsfffffi"


def play(**fields):
    values = dict(DEFAULTS, **fields)
    return osc("/play", *zip(TYPES, values.values()))


def play_input(settings, *records):
    """settings: channels - 1 | 16 compressor | 32 shape compensation;
    records: (repeat, message bytes), each handed over repeat + 1 times."""
    out = bytes([settings])
    for repeat, message in records:
        out += bytes([repeat]) + struct.pack(">H", len(message)) + message
    return out


PLAY = {
    "plain": play_input(1, (0, play())),
    "stereo-every-effect": play_input(
        3 | 16, (0, play(s="bd", n=1.0, vowel="a", cutoff=2000.0, resonance=0.3, hcutoff=0.1, hresonance=0.2,
                         bandf=0.3, bandq=2.0, crush=4.0, coarse=3, shape=0.5, delaysend=0.5, delaytime=0.01,
                         delayfeedback=0.5, attack=0.001, hold=0.005, release=0.002, loops=3.0, pan=0.25))),
    "reversed-cycles-and-seconds": play_input(
        1 | 32, (0, play(s="long", speed=-1.0, unit="c", cps=1.5, shape=0.9)),
        (0, play(s="sn", speed=2.0, unit="s", coarse=-2, crush=-3.0))),
    "cut-group": play_input(1, (0, play(s="long", cut=1)), (0, play(s="sn", cut=1, begin=-0.5))),
    "stolen-voices": play_input(1, (11, play(s="long", speed=0.5)), (0, play(s="bd"))),
    "accelerate-loops": play_input(0, (0, play(s="bd", accelerate=-3.0, loops=4.0, begin=0.25, end=0.75))),
    "later-and-earlier": play_input(1, (0, play(usec=500000)), (0, play(sec=999)), (0, play(sec=1001))),
    "short-other-types": play_input(
        1, (0, osc("/play", ("h", 1000), ("d", 0.0), ("f", 1.0), ("S", "bd"), ("f", 0.0), ("f", 0.0),
                   ("d", 1.0), ("i", 1), ("f", 0.5), ("f", 0.0), ("s", "e"), ("f", 0.0), ("f", 0.0),
                   ("f", 0.0), ("f", 0.0)))),
    "undecodable-and-extra": play_input(
        1, (0, osc("/play", ("i", 1000), ("i", 0), ("f", 1.0), ("i", 3))),
        (0, play()), (0, osc("/play", *zip(TYPES + "ib", list(DEFAULTS.values()) + [7, b"xy"])))),
    "bundle-bytes": play_input(1, (0, b"#bundle\0" + struct.pack(">II", 0, 1) + struct.pack(">i", 0))),
    # Reproducers of the hardening faults, mended:
    # a pass count at the bottom of the int32 range, lowered past it;
    "loops-minus-infinity": play_input(1, (0, play(s="one", loops=float("-inf"))),
                                       (0, play(s="bd", loops=-2147483647.0))),
    # a playhead that rounding holds still while accelerate keeps changing
    # its speed, alone, then 512 of them filling the pool before a kick;
    "standing-voice": play_input(1, (0, play(s="sn", begin=0.5, speed=1e-30, accelerate=-1e-30))),
    "standing-voices-fill-the-pool": play_input(
        1, (255, play(s="sn", begin=0.5, speed=1e-30, accelerate=-1e-30)),
        (255, play(s="sn", begin=0.5, speed=1e-30, accelerate=-1e-30)), (0, play(s="bd"))),
    # a crawling voice stolen, and one cut, that could never reach their end;
    "crawling-voice-stolen": play_input(1, (0, play(s="long", speed=2.35e-38)),
                                        (8, play(s="long", speed=0.5)), (0, play(s="bd"))),
    "crawling-voice-cut": play_input(1, (0, play(s="long", speed=2.35e-38, cut=3)),
                                     (0, play(s="bd", cut=3))),
    # crush with more bits than a float holds;
    "crush-129-bits": play_input(1, (0, play(crush=129.0)), (0, play(crush=-200.0))),
    # 512 Sounds a million seconds ahead, then a kick due now; and 512 due
    # just under a minute ahead, which may wait, then the kick.
    "far-future-fills-the-pool": play_input(1, (255, play(sec=1001000)), (255, play(sec=1001000)),
                                            (0, play())),
    "a-minute-ahead-fills-the-pool": play_input(1, (255, play(sec=1059)), (255, play(sec=1059)),
                                                (0, play(sec=1001))),
}

# --- Sound files -------------------------------------------------------------


def wav(channels, rate, frames, fmt="pcm16", claim=None):
    """A RIFF WAVE file; claim overrides the data chunk's stated length."""
    if fmt == "pcm16":
        tag, bits = 1, 16
        data = b"".join(struct.pack("<h", (f * 997 + c * 3001) % 20000 - 10000)
                        for f in range(frames) for c in range(channels))
    elif fmt == "pcm24":
        tag, bits = 1, 24
        data = b"".join(struct.pack("<i", (f * 99991 + c) % 4000000 - 2000000)[:3]
                        for f in range(frames) for c in range(channels))
    elif fmt == "float":
        tag, bits = 3, 32
        data = b"".join(struct.pack("<f", ((f % 7) - 3) / 4.0 * (1 - 2 * c))
                        for f in range(frames) for c in range(channels))
    elif fmt == "pcm8":
        tag, bits = 1, 8
        data = bytes((f * 37 + c) % 256 for f in range(frames) for c in range(channels))
    else:
        raise ValueError(fmt)
    align = channels * bits // 8
    fmt_chunk = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    stated = len(data) if claim is None else claim
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt_chunk + b"data" + struct.pack("<I", stated) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def sox(name, *args):
    """A sound file made by sox without dither, in the format its name says."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name)
        subprocess.run(["sox", "-D", "-n", "--comment", "", *args[:-1], path, *args[-1].split()], check=True)
        with open(path, "rb") as f:
            return f.read()


WAV = {
    "mono-16bit-44100.wav": wav(1, 44100, 12),
    "stereo-float-22050.wav": wav(2, 22050, 10, "float"),
    "three-channels-24bit-48000.wav": wav(3, 48000, 6, "pcm24"),
    "mono-8bit-11025.wav": wav(1, 11025, 9, "pcm8"),
    "no-frames.wav": wav(2, 44100, 0),
    "data-longer-than-the-file.wav": wav(1, 44100, 4, claim=1 << 30),
    # The loader opens whatever libsndfile knows, not only WAV.
    "stereo-22050.aiff": sox("x.aiff", "-r", "22050", "-c", "2", "synth 0.002 sine 440"),
    "mono-8000.au": sox("x.au", "-r", "8000", "-c", "1", "synth 0.002 sine 440"),
    "mono-8000.flac": sox("x.flac", "-r", "8000", "-c", "1", "synth 0.01 sine 440"),
    "mono-48000.w64": sox("x.w64", "-r", "48000", "-c", "1", "-b", "16", "synth 0.001 sine 440"),
    # Reproducers of the hardening faults, mended: a rate below 1000 Hz, and
    # 6 KB that would convert to 32 minutes at the engine rate.
    "173-hz.wav": wav(1, 173, 64),
    "thirty-two-minutes-at-1000-hz.flac": sox("x.flac", "-r", "1000", "-c", "1", "-b", "16", "trim 0 1900"),
}


def main():
    for folder, seeds in (("play", PLAY), ("wav", WAV)):
        path = os.path.join(TOP, "corpus", folder)
        os.makedirs(path, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(path, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
