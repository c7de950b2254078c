// Sound file bytes through the sample loader: written to a file in a samples
// root and loaded by name, as a load job does. A Sample the loader hands out
// must be what libsndfile says of the file, converted to the rate asked for
// (44100 Hz): the file's channels, that rate, and the file's frames times the
// rate ratio (within the converter's rounding), with every value in reach.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "samples/samples.h"

static std::string root;
volatile float value_sink;
static std::string file_path;  // root/f.wav, which the name "f.wav" resolves to
// Converted values past which an accepted file is left out: a few seconds of
// work under ASan.
static constexpr double CONVERSION_BUDGET = 8.0 * 1024 * 1024;

static void fail(const char *what, long long got, long long want) {
    fprintf(stderr, "wav_fuzz: %s: got %lld, want %lld\n", what, got, want);
    abort();
}

static void remove_root(void) {
    unlink(file_path.c_str());
    rmdir(root.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_init();
    std::string templ = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        exit(1);
    }
    root = templ;
    file_path = root + "/f.wav";
    atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(file_path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror(file_path.c_str());
        abort();
    }

    // What libsndfile itself says of the file.
    SF_INFO said = {};
    SNDFILE *file = sf_open(file_path.c_str(), SFM_READ, &said);
    if (file) sf_close(file);

    // A file the loader accepts may hold up to half an hour once converted,
    // and a few kilobytes of FLAC can claim that much: converting it with
    // the best sinc takes the better part of a minute under ASan, the same
    // as a real half-hour file at 48 kHz would, and that is the cost the
    // loader allows. Such files teach the fuzzer nothing the short ones do
    // not, so they are left out; the ones past the limit still go in, and
    // must be refused before any of their data is read.
    const double converted =
        file && said.samplerate > 0 ? (double)said.frames * (double)(44100.0f / (float)said.samplerate) : 0.0;
    const bool too_long = converted > MAX_SAMPLE_SECONDS * 44100.0;
    const bool costly = said.samplerate >= MIN_SAMPLE_RATE && said.samplerate != 44100 &&
                        converted * said.channels > CONVERSION_BUDGET;
    if (!too_long && costly) return 0;

    Sample *s = sample_bank_load("f.wav", root.c_str(), 44100);
    if (s && too_long) fail("a Sample longer than a sample may last", s->info.frames, 0);
    if (!s) {
        if (!file) {
            const std::string want = "could not open sound file " + file_path + " for sample f.wav\n";
            char text[512];
            log_read(text, sizeof text);
            if (want != text) fail("an unreadable file without its log line", 0, 0);
        }
        log_clear();
        return 0;
    }
    log_clear();
    if (!file) fail("a Sample from a file libsndfile cannot open", 1, 0);
    if (s->info.channels != said.channels) fail("channels", s->info.channels, said.channels);
    if (s->info.samplerate != 44100) fail("rate", s->info.samplerate, 44100);
    const double ratio = (double)(44100.0f / (float)said.samplerate);
    const double frames = (double)said.frames * (said.samplerate == 44100 ? 1.0 : ratio);
    if (std::fabs((double)s->info.frames - frames) >= 2.0) fail("frames", s->info.frames, (long long)frames);
    // Every value of the data is read, so that a buffer shorter than the
    // frames and channels it claims shows up under ASan.
    float sum = 0;
    const int64_t items = (int64_t)s->info.frames * s->info.channels;
    for (int64_t i = 0; i < items; i++) sum += s->data[i];
    value_sink = sum;

    if (sample_bank_find("f.wav") != s) fail("a loaded Sample that is not registered", 0, 1);
    sample_bank_reset();
    sample_bank_release(s);
    return 0;
}
