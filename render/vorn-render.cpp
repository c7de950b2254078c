// vorn-render: renders a score of "/play" events through the engine into a
// WAV file, as fast as the CPU allows, and prints one summary line on
// standard output. Exit status 0 on success, 2 for bad options, a bad score,
// a missing samples folder or missing samples (no file is written), 1 when
// the output cannot be written, 130 when interrupted. --help and the manual
// page (--man, written at build time) come from the options table below and
// the score parser's tables of keys.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "manual/manual.h"
#include "render/render.h"
#include "render/score.h"

// How an option's value is read.
enum OptionKind {
    OPTION_WHOLE,    // a whole number from min to max
    OPTION_NUMBER,   // a number from min to max
    OPTION_SWITCH,   // on or off
    OPTION_CHOICE,   // one of the words of its value name: "f32|s16|s24"
    OPTION_TEXT,     // any text but an empty one
    OPTION_FLAG,     // no value
};

// The options, as the parser takes them and as --help and the manual page
// list them: a new option is a row here and its branch in apply_option.
struct RenderOption {
    const char *name;   // with the dashes
    OptionKind kind;
    const char *value;  // the name of its value in --help; nullptr for a flag
    double min, max;    // OPTION_WHOLE and OPTION_NUMBER
    const char *help;   // "{}" stands for the range; nullptr keeps it out of --help
};

static const RenderOption OPTIONS[] = {
    {"--samples", OPTION_TEXT, "DIR", 0, 0,
     "samples folder (default ./samples/, or the one a recorded set's header names)"},
    {"--rate", OPTION_WHOLE, "HZ", 8000, 384000, "sample rate, {} (default 44100)"},
    {"--channels", OPTION_WHOLE, "N", 1, 16, "output channels, {} (default 2)"},
    {"--gain-db", OPTION_NUMBER, "DB", -100, 40,
     "output gain, {} dB (default -18); a recorded set's Gain dB changes then move it by as many dB as "
     "they moved the live output"},
    {"--gain-changes", OPTION_SWITCH, "on|off", 0, 0,
     "a recorded set's Gain dB changes (default on; off holds the start gain throughout)"},
    {"--compressor", OPTION_SWITCH, "on|off", 0, 0, "output compressor (default on)"},
    {"--shape-compensation", OPTION_SWITCH, "on|off", 0, 0, "gain compensation of shaping (default off)"},
    {"--polyphony", OPTION_WHOLE, "N", 1, 16384,
     "Sounds that may play before a new one shortens the oldest, {} and at most the pool (default 8, or "
     "a recorded set's)"},
    {"--pool", OPTION_WHOLE, "N", 512, 16384,
     "records for Sounds, {} (default twice the polyphony and at least 512, or a recorded set's)"},
    {"--block", OPTION_CHOICE, "64|128|256|512|1024|2048", 0, 0,
     "frames per block, as a driver's (default 1024, or the block a recorded set was played in)"},
    {"--limiter", OPTION_SWITCH, "on|off", 0, 0,
     "a peak limiter after the output gain that keeps every value within full scale (default off)"},
    {"--seconds", OPTION_NUMBER, "S", 0, 86400,
     "length, {} s (default: until the last Sound has finished, plus the delay tail up to 1 s, and at "
     "most 10 minutes after the last event starts)"},
    {"--lead", OPTION_NUMBER, "S", 0, 60,
     "how early events reach the engine on the ideal timeline, {} s (default 0.05)"},
    {"--timeline", OPTION_CHOICE, "recorded|ideal", 0, 0,
     "a recorded set's timeline: recorded (default), each message where the live engine admitted it, "
     "on its clock, which gives the live output sample for sample; or ideal, every Sound at its own "
     "time as if no block had been late"},
    {"--format", OPTION_CHOICE, "f32|s16|s24", 0, 0, "sample format (default f32)"},
    {"--strict", OPTION_FLAG, nullptr, 0, 0,
     "a missing sample, an ignored key, or a sample file changed since the set was recorded is an error"},
    {"--quiet", OPTION_FLAG, nullptr, 0, 0, "print nothing on success"},
    {"--progress", OPTION_FLAG, nullptr, 0, 0, "show progress even when standard error is no terminal"},
    {"--help", OPTION_FLAG, nullptr, 0, 0, "show this text, then exit"},
    {"--version", OPTION_FLAG, nullptr, 0, 0, "show the version, then exit"},
    // The manual page, written from this table at build time.
    {"--man", OPTION_FLAG, nullptr, 0, 0, nullptr},
};

static const RenderOption *find_option(const std::string &name) {
    for (const RenderOption &o : OPTIONS)
        if (name == o.name) return &o;
    return nullptr;
}

static std::string number_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

static std::string range_text(const RenderOption &o) { return number_text(o.min) + " to " + number_text(o.max); }

static std::vector<ManualOption> manual_options() {
    std::vector<ManualOption> out;
    for (const RenderOption &o : OPTIONS) {
        if (!o.help) continue;
        std::string help = o.help;
        const size_t slot = help.find("{}");
        if (slot != std::string::npos) help.replace(slot, 2, range_text(o));
        out.push_back({o.name, o.value ? o.value : "", help});
    }
    return out;
}

// --- What --help and the manual page say besides the options -----------------

static const char SUMMARY[] = "render a score of OSC /play events through Vorn's engine into a WAV file";

static const char DESCRIPTION[] =
    "Renders the /play events of SCORE through Vorn's engine into OUT.wav, as fast as the CPU allows: "
    "the same decoding, sample bank, scheduling, effect chain and output bus as a live Vorn, without "
    "its dropouts. The file appears only when the whole render is written.";

static const char SCORES[] =
    "SCORE is a set Vorn recorded (vorn --record), rendered with the settings its header names unless "
    "options say otherwise, and with the performer's Gain dB changes and Silence all presses where the "
    "live output took them; or the lines liblo's oscdump prints (oscdump -L 7771 > set.txt); or lines "
    "of SECONDS key=value ..., where SECONDS is the event's time from the start, a missing key takes "
    "the value a pattern sequencer sends, and # starts a comment:";

static const char SCORE_EXAMPLE[] =
    "    0.0  s=bd\n"
    "    0.5  s=sn cutoff=3000 resonance=0.2 delay=0.3\n";

// The keys of the key=value lines, from the parser's own tables.
static std::string keys_text() {
    std::string own, sequencer, ignored;
    for (int i = 0; i < SCORE_KEY_COUNT; i++) {
        const ScoreKey &k = SCORE_KEYS[i];
        const char *vorn = nullptr;
        for (int j = 0; j < SCORE_KEY_COUNT && !vorn; j++)
            if (SCORE_KEYS[j].position == k.position) vorn = SCORE_KEYS[j].name;
        if (vorn == k.name)
            own += std::string(own.empty() ? "" : ", ") + k.name;
        else
            sequencer += std::string(sequencer.empty() ? "" : ", ") + k.name + " (" + vorn + ")";
    }
    for (int i = 0; i < SCORE_IGNORED_KEY_COUNT; i++) {
        const ScoreIgnoredKey &k = SCORE_IGNORED_KEYS[i];
        const bool last_of_group =
            i + 1 == SCORE_IGNORED_KEY_COUNT || strcmp(SCORE_IGNORED_KEYS[i + 1].reason, k.reason) != 0;
        ignored += std::string(ignored.empty() ? "" : ", ") + k.name;
        if (last_of_group) ignored += std::string(" (") + k.reason + ")";
    }
    return "The keys are the /play parameter names: " + own + "; or the sequencer's names for them: " + sequencer +
           ". Keys that sequencers send and Vorn has no stage for are left out, and listed once on standard "
           "error (an error with --strict): " +
           ignored + ". A key Vorn does not know is an error, which names the known key it looks like a slip for, if any.";
}

static const char EXIT_STATUS[] =
    "- 0: the file is written.\n"
    "- 1: the output cannot be written.\n"
    "- 2: a bad option, a bad score (every bad line is reported as FILE:LINE: message, the first 20, "
    "then a count), no samples folder, none of the score's samples found, or with --strict a missing "
    "sample or an ignored key; no file is written.\n"
    "- 130: interrupted (SIGINT or SIGTERM); no file is written.";

static const char OUTPUT[] =
    "On success one line on standard output says what was written: the events rendered, the samples "
    "missing, the length, rate and channels, the peak, and the time taken. Progress goes to standard "
    "error when it is a terminal.";

static const char EXAMPLES[] =
    "    vorn-render vorn-set-20250314-210709.txt set.wav\n"
    "    vorn-render --samples ~/samples --format s24 --rate 48000 score.txt out.wav";

static std::string usage_text() {
    return "usage: vorn-render [options] SCORE OUT.wav\n\n" + manual_wrap(DESCRIPTION) + "\n" + manual_wrap(SCORES) +
           "\n" + SCORE_EXAMPLE + "\n" + manual_wrap(keys_text()) + "\noptions:\n" +
           manual_usage_options(manual_options());
}

static std::string man_page() {
    ManualPage page;
    page.name = "vorn-render";
    page.version = VORN_VERSION;
    page.summary = SUMMARY;
    page.synopsis = "[options] SCORE OUT.wav";
    page.sections = {
        {"Description", false, DESCRIPTION, {}},
        {"Scores", false, std::string(SCORES) + "\n\n" + SCORE_EXAMPLE + "\n" + keys_text(), {}},
        {"Options", false, "", manual_options()},
        {"Output", false, OUTPUT, {}},
        {"Exit status", false, EXIT_STATUS, {}},
        {"Examples", false, EXAMPLES, {}},
        {"See also", false, "vorn(1), oscdump(1), oscsend(1), sox(1)", {}},
    };
    return manual_page(page);
}

static void on_signal(int) { render_interrupted = 1; }

// A bad command line: the one line that says why, and where to look.
static int usage_error(const std::string &message) {
    fprintf(stderr, "vorn-render: %s\nvorn-render --help lists the options\n", message.c_str());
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

// value among the '|'-separated words of choices.
static bool one_of(const std::string &value, const char *choices) {
    const std::string all = std::string("|") + choices + "|";
    return !value.empty() && value.find('|') == std::string::npos && all.find("|" + value + "|") != std::string::npos;
}

// The settings a recorded set's header names, where no option set them.
struct Given {
    bool samples = false, rate = false, channels = false, gain = false, compressor = false,
         shape_compensation = false, polyphony = false, pool = false, block = false, limiter = false;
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
    if (h.polyphony && !given.polyphony) settings->polyphony = *h.polyphony;
    // A polyphony given anew takes the pool it defaults to.
    if (h.pool && !given.pool && !given.polyphony) settings->pool = *h.pool;
    if (h.block && !given.block) settings->block = *h.block;
    if (h.limiter && !given.limiter) settings->limiter = *h.limiter;
}

// What the options set besides the render's settings.
struct Flags {
    bool quiet = false, force_progress = false;
};

// Takes one option's value into settings. Returns "" or what is wrong.
static std::string apply_option(const RenderOption &o, const std::string &value, RenderSettings *settings,
                                Given *given, Flags *flags) {
    const std::string name = o.name;
    double number = 0;
    switch (o.kind) {
    case OPTION_WHOLE:
    case OPTION_NUMBER:
        if (!parse_number(value.c_str(), &number) || (o.kind == OPTION_WHOLE && number != std::floor(number)) ||
            number < o.min || number > o.max)
            return name + " takes " + (o.kind == OPTION_WHOLE ? "a whole number from " : "") + range_text(o) +
                   ", not '" + score_shown(value) + "'";
        break;
    case OPTION_SWITCH:
    case OPTION_CHOICE:
        if (!one_of(value, o.value)) {
            std::string words = o.value;
            const size_t last = words.rfind('|');
            words.replace(last, 1, " or ");
            for (size_t bar; (bar = words.find('|')) != std::string::npos;) words.replace(bar, 1, ", ");
            return name + " takes " + words + ", not '" + score_shown(value) + "'";
        }
        break;
    case OPTION_TEXT:
        if (value.empty()) return name + " needs a value (" + o.value + ")";
        break;
    case OPTION_FLAG: break;
    }
    if (name == "--samples") {
        settings->samples_root = value;
        given->samples = true;
    } else if (name == "--rate") {
        settings->rate = (int32_t)number;
        given->rate = true;
    } else if (name == "--channels") {
        settings->channels = (int32_t)number;
        given->channels = true;
    } else if (name == "--gain-db") {
        settings->gain_db = (float)number;
        given->gain = true;
    } else if (name == "--gain-changes") {
        settings->gain_changes = value == "on";
    } else if (name == "--compressor") {
        settings->compressor = value == "on";
        given->compressor = true;
    } else if (name == "--shape-compensation") {
        settings->shape_compensation = value == "on";
        given->shape_compensation = true;
    } else if (name == "--polyphony") {
        settings->polyphony = (int32_t)number;
        given->polyphony = true;
    } else if (name == "--pool") {
        settings->pool = (int32_t)number;
        given->pool = true;
    } else if (name == "--block") {
        settings->block = std::atoi(value.c_str());
        given->block = true;
    } else if (name == "--limiter") {
        settings->limiter = value == "on";
        given->limiter = true;
    } else if (name == "--seconds") {
        settings->seconds = number;
    } else if (name == "--lead") {
        settings->lead = number;
    } else if (name == "--timeline") {
        settings->recorded_timeline = value == "recorded";
    } else if (name == "--format") {
        settings->subtype = value == "s16" ? SF_FORMAT_PCM_16 : value == "s24" ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
    } else if (name == "--strict") {
        settings->strict = true;
    } else if (name == "--quiet") {
        flags->quiet = true;
    } else if (name == "--progress") {
        flags->force_progress = true;
    }
    return "";
}

int main(int argc, char **argv) {
    RenderSettings settings;
    Given given;
    Flags flags;
    const char *paths[2] = {nullptr, nullptr};
    int path_count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (path_count == 2) return usage_error("too many arguments: '" + score_shown(arg) + "'");
            paths[path_count++] = argv[i];
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Both "--name value" and "--name=value".
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const RenderOption *o = find_option(name);
        if (!o) return usage_error("unknown option " + score_shown(name));
        std::string value;
        if (o->kind == OPTION_FLAG) {
            if (eq != std::string::npos) return usage_error(name + " takes no value");
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            // An option's value never starts with "--": that is the next
            // option, and this one's value was forgotten.
            if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0)
                return usage_error(name + " needs a value (" + o->value + ")");
            value = argv[++i];
        }
        if (name == "--help") {
            fputs(usage_text().c_str(), stdout);
            return 0;
        }
        if (name == "--version") {
            printf("vorn-render %s\n", VORN_VERSION);
            return 0;
        }
        if (name == "--man") {
            fputs(man_page().c_str(), stdout);
            return 0;
        }
        const std::string wrong = apply_option(*o, value, &settings, &given, &flags);
        if (!wrong.empty()) return usage_error(wrong);
    }
    if (given.pool && settings.polyphony > settings.pool)
        return usage_error("--polyphony " + std::to_string(settings.polyphony) + " is above the pool of " +
                           std::to_string(settings.pool) + " records");
    if (path_count != 2) return usage_error("a score and an output file are needed");

    log_init();
    const bool quiet = flags.quiet;
    if (!quiet) log_mirror(stderr);

    Score score;
    std::string error;
    if (!score_load(paths[0], &score, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (!quiet)
        for (const std::string &w : score.warnings) fprintf(stderr, "%s\n", w.c_str());
    const std::string ignored = score_ignored_summary(score);
    if (!ignored.empty() && settings.strict) {
        for (int i = 0; i < SCORE_IGNORED_KEY_COUNT; i++)
            if (score.ignored_lines[(size_t)i] > 0)
                fprintf(stderr, "%s:%lld: key '%s' is ignored (%s), and --strict refuses it\n", paths[0],
                        (long long)score.ignored_lines[(size_t)i], SCORE_IGNORED_KEYS[i].name,
                        SCORE_IGNORED_KEYS[i].reason);
        return 2;
    }
    if (!ignored.empty() && !quiet) fprintf(stderr, "%s: %s\n", paths[0], ignored.c_str());
    apply_header(score.header, given, &settings);
    // A recording's header that names a pool smaller than its polyphony
    // was not written by Vorn.
    if (settings.pool > 0 && settings.polyphony > settings.pool) {
        fprintf(stderr, "%s: the recording's polyphony %d is above its pool of %d records\n", paths[0],
                (int)settings.polyphony, (int)settings.pool);
        return 2;
    }
    // A recorded set was played by an engine that had run in silence before
    // it; the bounce lets its compressor open up the same way.
    if (score.header.recorded) settings.preroll = 1;

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    settings.progress = flags.force_progress || (!quiet && isatty(STDERR_FILENO) == 1);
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
