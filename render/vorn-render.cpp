// vorn-render: renders a score of "/play" events through the engine into a
// WAV file, as fast as the CPU allows, and prints one summary line on
// standard output. Exit status 0 on success, 2 for bad options, a bad score,
// a missing samples folder or missing samples (no file is written), 1 when
// the output cannot be written, 130 when interrupted.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "render/render.h"
#include "render/score.h"

static const char USAGE[] =
    "usage: vorn-render [options] SCORE OUT.wav\n"
    "\n"
    "Renders the /play events of SCORE through Vorn's engine into OUT.wav.\n"
    "SCORE is a set Vorn recorded (rendered with the settings its header names\n"
    "unless options say otherwise, and with the performer's Gain dB changes and\n"
    "Silence all presses where the live output took them), the lines oscdump\n"
    "prints, or lines of 'SECONDS key=value ...' ('#' starts a comment) with\n"
    "the /play parameter names: cps sample_name begin end speed pan\n"
    "vowel_letter lowpass_frequency lowpass_resonance accelerate shape\n"
    "gain_setting cut_group delay_send delay_time delay_feedback crush coarse\n"
    "highpass_cutoff highpass_resonance bandpass_freq bandpass_q unit_letter\n"
    "loops sample_index attack hold release; or the sequencer's names for them:\n"
    "s (sample_name), n (sample_index), cutoff (lowpass_frequency), resonance\n"
    "(lowpass_resonance), hcutoff (highpass_cutoff), hresonance\n"
    "(highpass_resonance), bandf (bandpass_freq), bandq (bandpass_q), delay\n"
    "(delay_send), delaytime (delay_time), delayfeedback and delayfb\n"
    "(delay_feedback), vowel (vowel_letter), cut (cut_group), loop (loops),\n"
    "unit (unit_letter), gain (gain_setting).\n"
    "\n"
    "options:\n"
    "  --samples DIR              samples folder (default ./samples/)\n"
    "  --rate HZ                  sample rate, 8000 to 384000 (default 44100)\n"
    "  --channels N               output channels, 1 to 16 (default 2)\n"
    "  --gain-db DB               output gain, -100 to 40 dB (default -18); a\n"
    "                             recorded set's Gain dB changes then move it by\n"
    "                             as many dB as they moved the live output\n"
    "  --gain-changes on|off      a recorded set's Gain dB changes (default on;\n"
    "                             off holds the start gain throughout)\n"
    "  --compressor on|off        output compressor (default on)\n"
    "  --shape-compensation on|off  gain compensation of shaping (default off)\n"
    "  --seconds S                length (default: until the last Sound has\n"
    "                             finished, plus the delay tail up to 1 s, and\n"
    "                             at most 10 minutes after the last event starts)\n"
    "  --lead S                   how early events arrive (default 0.05)\n"
    "  --format f32|s16|s24       sample format (default f32)\n"
    "  --strict                   a missing sample is an error\n"
    "  --quiet                    print nothing on success\n"
    "  --progress                 show progress even when stderr is no terminal\n"
    "  --help                     this text\n";

static void on_signal(int) { render_interrupted = 1; }

static int usage_error(const std::string &message) {
    fprintf(stderr, "vorn-render: %s\n%s", message.c_str(), USAGE);
    return 2;
}

static bool parse_number(const char *text, double *out) {
    if (!*text) return false;
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

static bool parse_switch(const char *text, bool *out) {
    if (strcmp(text, "on") == 0) *out = true;
    else if (strcmp(text, "off") == 0) *out = false;
    else return false;
    return true;
}

// The settings a recorded set's header names, where no option set them.
struct Given {
    bool samples = false, rate = false, channels = false, gain = false, compressor = false,
         shape_compensation = false;
};

static void apply_header(const ScoreHeader &h, const Given &given, RenderSettings *settings) {
    if (h.samples_root && !given.samples) settings->samples_root = *h.samples_root;
    if (h.rate && !given.rate) settings->rate = *h.rate;
    if (h.channels && !given.channels) settings->channels = *h.channels;
    // The factor the live output started at.
    const float recorded = h.output_gain ? *h.output_gain : render_output_gain(h.gain_db ? *h.gain_db : -18);
    if (!given.gain) {
        if (h.output_gain) settings->output_gain = *h.output_gain;
        else if (h.gain_db) settings->gain_db = *h.gain_db;
    } else if (recorded > 0) {
        // Another start gain: each recorded change keeps its ratio to the
        // recording's start, so a fade of 12 dB stays one.
        settings->gain_scale = (double)render_output_gain(settings->gain_db) / (double)recorded;
    }
    if (h.compressor && !given.compressor) settings->compressor = *h.compressor;
    if (h.shape_compensation && !given.shape_compensation)
        settings->shape_compensation = *h.shape_compensation;
}

int main(int argc, char **argv) {
    RenderSettings settings;
    Given given;
    bool quiet = false, force_progress = false;
    const char *paths[2] = {nullptr, nullptr};
    int path_count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (path_count == 2) return usage_error("too many arguments: '" + arg + "'");
            paths[path_count++] = argv[i];
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--strict" || arg == "--quiet" || arg == "--progress") {
            if (arg == "--strict") settings.strict = true;
            if (arg == "--quiet") quiet = true;
            if (arg == "--progress") force_progress = true;
            continue;
        }
        // Both "--name value" and "--name=value".
        std::string name = arg, value;
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= argc) return usage_error(arg + " needs a value");
            value = argv[++i];
        }
        double number = 0;
        const bool is_number = parse_number(value.c_str(), &number);
        const bool whole = is_number && number == std::floor(number);
        if (name == "--samples") {
            if (value.empty()) return usage_error("--samples needs a folder");
            settings.samples_root = value;
            given.samples = true;
        } else if (name == "--rate") {
            if (!whole || number < 8000 || number > 384000)
                return usage_error("--rate takes a whole number of Hz from 8000 to 384000, not '" +
                                   value + "'");
            settings.rate = (int32_t)number;
            given.rate = true;
        } else if (name == "--channels") {
            if (!whole || number < 1 || number > 16)
                return usage_error("--channels takes 1 to 16, not '" + value + "'");
            settings.channels = (int32_t)number;
            given.channels = true;
        } else if (name == "--gain-db") {
            if (!is_number || number < -100 || number > 40)
                return usage_error("--gain-db takes -100 to 40, not '" + value + "'");
            settings.gain_db = (float)number;
            given.gain = true;
        } else if (name == "--gain-changes") {
            if (!parse_switch(value.c_str(), &settings.gain_changes))
                return usage_error("--gain-changes takes on or off, not '" + value + "'");
        } else if (name == "--compressor") {
            if (!parse_switch(value.c_str(), &settings.compressor))
                return usage_error("--compressor takes on or off, not '" + value + "'");
            given.compressor = true;
        } else if (name == "--shape-compensation") {
            if (!parse_switch(value.c_str(), &settings.shape_compensation))
                return usage_error("--shape-compensation takes on or off, not '" + value + "'");
            given.shape_compensation = true;
        } else if (name == "--seconds") {
            if (!is_number || number < 0 || number > 86400)
                return usage_error("--seconds takes 0 to 86400, not '" + value + "'");
            settings.seconds = number;
        } else if (name == "--lead") {
            if (!is_number || number < 0 || number > 60)
                return usage_error("--lead takes 0 to 60 seconds, not '" + value + "'");
            settings.lead = number;
        } else if (name == "--format") {
            if (value == "f32") settings.subtype = SF_FORMAT_FLOAT;
            else if (value == "s16") settings.subtype = SF_FORMAT_PCM_16;
            else if (value == "s24") settings.subtype = SF_FORMAT_PCM_24;
            else return usage_error("--format takes f32, s16 or s24, not '" + value + "'");
        } else {
            return usage_error("unknown option " + name);
        }
    }
    if (path_count != 2) return usage_error("a score and an output file are needed");

    log_init();
    if (!quiet) log_mirror(stderr);

    Score score;
    std::string error;
    if (!score_load(paths[0], &score, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (!quiet)
        for (const std::string &w : score.warnings) fprintf(stderr, "%s\n", w.c_str());
    apply_header(score.header, given, &settings);
    // A recorded set was played by an engine that had run in silence before
    // it; the bounce lets its compressor open up the same way.
    if (score.header.recorded) settings.preroll = 1;

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    settings.progress = force_progress || (!quiet && isatty(STDERR_FILENO) == 1);
    RenderReport report;
    const RenderStatus status = render_score(score, settings, paths[1], &report, &error);
    if (status != RENDER_OK) {
        // A recording bounced on another machine names a folder of the one
        // it was played on.
        if (status == RENDER_REFUSED && score.header.samples_root && !given.samples &&
            (error.rfind("no samples folder", 0) == 0 || error.rfind("none of the score's", 0) == 0))
            error += " (the folder the recording's header names; --samples names another)";
        fprintf(stderr, "vorn-render: %s\n", error.c_str());
        return status == RENDER_INTERRUPTED ? 130 : status == RENDER_REFUSED ? 2 : 1;
    }
    if (!quiet) printf("%s\n", render_summary(report, settings, paths[1]).c_str());
    return 0;
}
