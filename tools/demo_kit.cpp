// Writes Vorn's demo kit: a few short sounds synthesised here, so that a
// first run has something to play without a sound file from anywhere else.
// One folder per family, as a samples root holds them:
//
//   bd/    kicks: a sine whose pitch falls, with a click at the start
//   sn/    snares: a tuned body under a burst of noise
//   hh/    hats: bright noise, closed, open and a pedal
//   cp/    a clap: three quick bursts and a tail
//   bass/  a round low note and a plucked one
//   pad/   soft chords of detuned voices that swell and fade
//
// Usage: vorn-demo-kit FOLDER. The build runs it into build/demo-kit; the
// same sounds come out every time (the noise is a fixed sequence).
#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int RATE = 44100;
constexpr double PI = 3.14159265358979323846;

// A fixed sequence of noise in [-1, 1], the same on every machine.
struct Noise {
    uint32_t state;
    double next() {
        state = state * 1664525u + 1013904223u;
        return (double)(state >> 8) / (double)(1u << 23) - 1.0;
    }
};

// One-pole filters of a noise burst: a low-pass and what it leaves.
struct OnePole {
    double a, y = 0;
    explicit OnePole(double hz) : a(1.0 - std::exp(-2.0 * PI * hz / RATE)) {}
    double low(double x) { return y += a * (x - y); }
    double high(double x) { return x - low(x); }
};

// A short fade at both ends, so that no file starts or stops with a click.
void edges(std::vector<float> &data, int channels, int frames_in, int frames_out) {
    const int frames = (int)data.size() / channels;
    for (int f = 0; f < frames; f++) {
        double g = 1.0;
        if (f < frames_in) g = (double)f / frames_in;
        if (frames - 1 - f < frames_out) g = std::fmin(g, (double)(frames - 1 - f) / frames_out);
        for (int c = 0; c < channels; c++) data[(size_t)(f * channels + c)] *= (float)g;
    }
}

// Peak at level (full scale 1): every sound of the kit about as loud.
void normalise(std::vector<float> &data, double level) {
    double peak = 0;
    for (float v : data) peak = std::fmax(peak, std::fabs(v));
    if (peak > 0)
        for (float &v : data) v = (float)(v * level / peak);
}

std::vector<float> kick(double seconds, double from_hz, double to_hz, double drop, double click) {
    const int n = (int)(seconds * RATE);
    std::vector<float> out((size_t)n);
    Noise noise{7};
    double phase = 0;
    for (int i = 0; i < n; i++) {
        const double t = (double)i / RATE;
        // The pitch falls fast at first, then settles: the thump of a kick.
        const double hz = to_hz + (from_hz - to_hz) * std::exp(-t / drop);
        phase += 2.0 * PI * hz / RATE;
        const double body = std::sin(phase) * std::exp(-t / (seconds * 0.35));
        const double snap = click * noise.next() * std::exp(-t / 0.003);
        out[(size_t)i] = (float)(std::tanh(1.5 * body) + snap);
    }
    edges(out, 1, 8, 256);
    normalise(out, 0.9);
    return out;
}

std::vector<float> snare(double seconds, double body_hz, double tone, double bright) {
    const int n = (int)(seconds * RATE);
    std::vector<float> out((size_t)n);
    Noise noise{11};
    OnePole colour(bright);
    double phase = 0;
    for (int i = 0; i < n; i++) {
        const double t = (double)i / RATE;
        phase += 2.0 * PI * body_hz * (1.0 + 0.5 * std::exp(-t / 0.01)) / RATE;
        const double body = tone * std::sin(phase) * std::exp(-t / 0.05);
        const double rattle = colour.high(noise.next()) * std::exp(-t / (seconds * 0.3));
        out[(size_t)i] = (float)(body + rattle);
    }
    edges(out, 1, 8, 256);
    normalise(out, 0.85);
    return out;
}

std::vector<float> hat(double seconds, double decay, double cut_hz) {
    const int n = (int)(seconds * RATE);
    std::vector<float> out((size_t)n);
    Noise noise{23};
    OnePole a(cut_hz), b(cut_hz);
    for (int i = 0; i < n; i++) {
        const double t = (double)i / RATE;
        out[(size_t)i] = (float)(b.high(a.high(noise.next())) * std::exp(-t / decay));
    }
    edges(out, 1, 4, 256);
    normalise(out, 0.7);
    return out;
}

std::vector<float> clap(double seconds) {
    const int n = (int)(seconds * RATE);
    std::vector<float> out((size_t)n);
    Noise noise{31};
    OnePole band(1200), low(5000);
    for (int i = 0; i < n; i++) {
        const double t = (double)i / RATE;
        // Three hands a little apart, then the room.
        double env = 0;
        for (double at : {0.0, 0.011, 0.023})
            if (t >= at) env = std::fmax(env, std::exp(-(t - at) / 0.006));
        env = std::fmax(env, 0.6 * std::exp(-(t - 0.023) / 0.09) * (t >= 0.023));
        out[(size_t)i] = (float)(low.low(band.high(noise.next())) * env);
    }
    edges(out, 1, 4, 256);
    normalise(out, 0.8);
    return out;
}

std::vector<float> bass(double seconds, double hz, bool pluck) {
    const int n = (int)(seconds * RATE);
    std::vector<float> out((size_t)n);
    for (int i = 0; i < n; i++) {
        const double t = (double)i / RATE;
        const double env = pluck ? std::exp(-t / 0.25) : std::fmin(1.0, t / 0.01) * std::exp(-t / 0.8);
        // A touch of the second and third harmonics, which a plucked note
        // loses as it fades.
        const double bright = pluck ? 0.5 * std::exp(-t / 0.08) : 0.15;
        const double x = 2.0 * PI * hz * t;
        out[(size_t)i] = (float)(env * (std::sin(x) + bright * std::sin(2 * x) + 0.5 * bright * std::sin(3 * x)));
    }
    edges(out, 1, 16, 512);
    normalise(out, 0.85);
    return out;
}

// A chord of notes (Hz), three slightly detuned voices each, spread over
// the two channels; it swells in and fades out.
std::vector<float> pad(double seconds, std::vector<double> notes) {
    const int n = (int)(seconds * RATE);
    std::vector<float> out((size_t)n * 2);
    const double cents[] = {-7, 0, 6};
    for (size_t k = 0; k < notes.size(); k++) {
        for (int v = 0; v < 3; v++) {
            const double hz = notes[k] * std::pow(2.0, cents[v] / 1200.0);
            // Each voice leans to one side.
            const double side = (double)((k * 3 + (size_t)v) % 5) / 4.0;
            for (int i = 0; i < n; i++) {
                const double t = (double)i / RATE;
                const double x = 2.0 * PI * hz * t + (double)v;
                // A sine with a little of its octave: warm, without edges.
                const double voice = std::sin(x) + 0.25 * std::sin(2 * x + 0.5);
                out[(size_t)i * 2] += (float)(voice * (1.0 - side));
                out[(size_t)i * 2 + 1] += (float)(voice * side);
            }
        }
    }
    for (int i = 0; i < n; i++) {
        const double t = (double)i / RATE;
        const double env = std::fmin(1.0, t / (seconds * 0.35)) * std::fmin(1.0, (seconds - t) / (seconds * 0.4));
        out[(size_t)i * 2] *= (float)env;
        out[(size_t)i * 2 + 1] *= (float)env;
    }
    edges(out, 2, 64, 1024);
    normalise(out, 0.7);
    return out;
}

bool make_folder(const std::string &path) {
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    fprintf(stderr, "vorn-demo-kit: cannot make %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

bool write(const std::string &path, const std::vector<float> &data, int channels) {
    SF_INFO info = {};
    info.samplerate = RATE;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        fprintf(stderr, "vorn-demo-kit: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const sf_count_t frames = (sf_count_t)data.size() / channels;
    const bool ok = sf_writef_float(f, data.data(), frames) == frames;
    if (sf_close(f) != 0 || !ok) {
        fprintf(stderr, "vorn-demo-kit: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vorn-demo-kit FOLDER\n");
        return 2;
    }
    const std::string root = argv[1];
    struct Sound {
        const char *folder, *name;
        std::vector<float> data;
        int channels;
    };
    // Notes of the chords: C minor, A flat major, E flat major, B flat major.
    const std::vector<Sound> kit = {
        {"bd", "0-deep.wav", kick(0.6, 160, 45, 0.04, 0.3), 1},
        {"bd", "1-punchy.wav", kick(0.35, 220, 55, 0.02, 0.6), 1},
        {"bd", "2-short.wav", kick(0.2, 180, 70, 0.015, 0.4), 1},
        {"sn", "0-tight.wav", snare(0.25, 190, 0.8, 1800), 1},
        {"sn", "1-crack.wav", snare(0.35, 230, 0.5, 3000), 1},
        {"sn", "2-soft.wav", snare(0.3, 170, 1.0, 900), 1},
        {"hh", "0-closed.wav", hat(0.08, 0.015, 7000), 1},
        {"hh", "1-open.wav", hat(0.45, 0.12, 6000), 1},
        {"hh", "2-pedal.wav", hat(0.12, 0.03, 5000), 1},
        {"cp", "0-clap.wav", clap(0.4), 1},
        {"bass", "0-round.wav", bass(1.0, 55.0, false), 1},
        {"bass", "1-pluck.wav", bass(0.6, 73.42, true), 1},
        {"pad", "0-cminor.wav", pad(3.0, {130.81, 155.56, 196.00, 261.63}), 2},
        {"pad", "1-aflat.wav", pad(3.0, {103.83, 130.81, 155.56, 207.65}), 2},
        {"pad", "2-eflat.wav", pad(3.0, {155.56, 196.00, 233.08, 311.13}), 2},
    };
    if (!make_folder(root)) return 1;
    for (const Sound &s : kit) {
        const std::string folder = root + "/" + s.folder;
        if (!make_folder(folder) || !write(folder + "/" + s.name, s.data, s.channels)) return 1;
    }
    return 0;
}
