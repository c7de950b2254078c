// Score parsing for the offline renderer: "SECONDS key=value" lines and
// oscdump captures (Vorn's own recordings among them), both turned into full
// 34-argument /play events, a line at a time. The oscdump lines are read with
// the set file's reader (record/), the events made with the /play codec
// (osc/).
#include "render/score.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "engine/audio.h"    // the output factor of a gain in dB
#include "record/record.h"  // the set file's lines and numbers

const ScoreKey SCORE_KEYS[] = {
    {"cps", PLAY_CPS},
    {"sample_name", PLAY_SAMPLE_NAME},
    {"begin", PLAY_BEGIN},
    {"end", PLAY_END},
    {"speed", PLAY_SPEED},
    {"pan", PLAY_PAN},
    {"vowel_letter", PLAY_VOWEL_LETTER},
    {"lowpass_frequency", PLAY_LOWPASS_FREQUENCY},
    {"lowpass_resonance", PLAY_LOWPASS_RESONANCE},
    {"accelerate", PLAY_ACCELERATE},
    {"shape", PLAY_SHAPE},
    {"gain_setting", PLAY_GAIN_SETTING},
    {"cut_group", PLAY_CUT_GROUP},
    {"delay_send", PLAY_DELAY_SEND},
    {"delay_time", PLAY_DELAY_TIME},
    {"delay_feedback", PLAY_DELAY_FEEDBACK},
    {"crush", PLAY_CRUSH},
    {"coarse", PLAY_COARSE},
    {"highpass_cutoff", PLAY_HIGHPASS_CUTOFF},
    {"highpass_resonance", PLAY_HIGHPASS_RESONANCE},
    {"bandpass_freq", PLAY_BANDPASS_FREQ},
    {"bandpass_q", PLAY_BANDPASS_Q},
    {"unit_letter", PLAY_UNIT_LETTER},
    {"loops", PLAY_LOOPS},
    {"sample_index", PLAY_SAMPLE_INDEX},
    {"attack", PLAY_ATTACK},
    {"hold", PLAY_HOLD},
    {"release", PLAY_RELEASE},
    // The pattern sequencer's names.
    {"s", PLAY_SAMPLE_NAME},
    {"n", PLAY_SAMPLE_INDEX},
    {"cutoff", PLAY_LOWPASS_FREQUENCY},
    {"resonance", PLAY_LOWPASS_RESONANCE},
    {"hcutoff", PLAY_HIGHPASS_CUTOFF},
    {"hresonance", PLAY_HIGHPASS_RESONANCE},
    {"bandf", PLAY_BANDPASS_FREQ},
    {"bandq", PLAY_BANDPASS_Q},
    {"delay", PLAY_DELAY_SEND},
    {"delaytime", PLAY_DELAY_TIME},
    {"delayfeedback", PLAY_DELAY_FEEDBACK},
    {"delayfb", PLAY_DELAY_FEEDBACK},
    {"vowel", PLAY_VOWEL_LETTER},
    {"cut", PLAY_CUT_GROUP},
    {"loop", PLAY_LOOPS},
    {"unit", PLAY_UNIT_LETTER},
    {"gain", PLAY_GAIN_SETTING},
    // Some sequencers name the sample "sound"; "sound=bd:3" is the name and
    // index as s takes them.
    {"sound", PLAY_SAMPLE_NAME},
};
const int SCORE_KEY_COUNT = (int)(sizeof SCORE_KEYS / sizeof SCORE_KEYS[0]);

// Grouped by reason, in the order the summary line names them.
const ScoreIgnoredKey SCORE_IGNORED_KEYS[] = {
    {"room", "Vorn has no reverb"},
    {"size", "Vorn has no reverb"},
    {"sz", "Vorn has no reverb"},
    {"dry", "Vorn has no reverb"},
    {"orbit", "one output bus"},
    {"channel", "pan places a Sound among the channels"},
    {"legato", "attack, hold and release shape a Sound"},
    {"sustain", "attack, hold and release shape a Sound"},
    {"nudge", "the line's time is when it plays"},
    {"cycle", "the sequencer's own timing"},
    {"delta", "the sequencer's own timing"},
    {"note", "speed sets the pitch"},
    {"up", "speed sets the pitch"},
    {"amp", "gain sets the level"},
    {"velocity", "gain sets the level"},
};
const int SCORE_IGNORED_KEY_COUNT = (int)(sizeof SCORE_IGNORED_KEYS / sizeof SCORE_IGNORED_KEYS[0]);

namespace {

// The names Vorn gives the positions (the first of SCORE_KEYS for each).
const char *vorn_name(int position) {
    for (const ScoreKey &k : SCORE_KEYS)
        if (k.position == position) return k.name;
    return "?";
}

std::string where(const std::string &file, int64_t line) {
    return file + ":" + std::to_string(line) + ": ";
}

void set_time(ScoreEvent *e) {
    e->time = play_time(e->values[PLAY_SECONDS].i, e->values[PLAY_MICROSECONDS].i);
}

// The edit distance between two keys, a swap of two neighbours counting as
// one edit (gian is one edit from gain, two from pan).
size_t distance(std::string_view a, std::string_view b) {
    // Three rows of the table: the one before last, the last, this one.
    std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) last[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

// How many edits a key may be from a known one to be taken for a slip of
// the keyboard: one in a short key, two in a longer one, and always fewer
// than its length (a lone "x" is no slip for "s"). Further off, a suggestion
// only misleads (room is two edits from loop).
size_t slip_limit(std::string_view key) {
    const size_t limit = key.size() <= 4 ? 1 : 2;
    return key.size() > limit ? limit : key.size() - 1;
}

// The edits between key and a known name, a key cut short counting as one,
// since "lowpass_freq" means lowpass_frequency rather than the bandpass_freq
// fewer edits away.
size_t key_distance(std::string_view key, std::string_view name) {
    if (key.size() >= 3 && name.substr(0, key.size()) == key) return 1;
    // At least as many edits as the lengths differ: a long key is far from
    // every name without counting.
    const size_t apart = key.size() > name.size() ? key.size() - name.size() : name.size() - key.size();
    return apart > 2 ? apart : distance(key, name);
}

// Where key is in SCORE_IGNORED_KEYS, or -1.
int ignored_key(std::string_view key) {
    for (int i = 0; i < SCORE_IGNORED_KEY_COUNT; i++)
        if (key == SCORE_IGNORED_KEYS[i].name) return i;
    return -1;
}

// The known key (a key with a stage or an ignored one) nearest to key, or
// nullptr when none is within slip_limit.
const char *nearest_key(std::string_view key) {
    const char *best = nullptr;
    size_t best_distance = slip_limit(key) + 1;
    auto consider = [&](const char *name) {
        const size_t d = key_distance(key, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    };
    for (const ScoreKey &k : SCORE_KEYS) consider(k.name);
    for (const ScoreIgnoredKey &k : SCORE_IGNORED_KEYS) consider(k.name);
    return best;
}

// A captured number as a /play position of type want ('i' or 'f') takes it.
ScoreValue captured_number(const SetValue &a, char want) {
    ScoreValue v;
    if (want == 'i')
        v.i = play_number_int(a.type, a.whole, a.number);
    else
        v.f = play_number_float(a.type, a.whole, a.number);
    return v;
}

// Whether an output factor is one the live output can have: the panel's
// Gain dB goes from -40 to 40, so a recording never holds another.
bool live_factor(float factor) {
    return factor >= audio_gain_factor(SCORE_GAIN_DB_MIN) && factor <= audio_gain_factor(SCORE_GAIN_DB_MAX);
}

std::string live_factor_range() {
    char text[96];
    snprintf(text, sizeof text, "%.9g to %.9g (%g to %g dB)", (double)audio_gain_factor(SCORE_GAIN_DB_MIN),
             (double)audio_gain_factor(SCORE_GAIN_DB_MAX), (double)SCORE_GAIN_DB_MIN, (double)SCORE_GAIN_DB_MAX);
    return text;
}

bool blank_or_comment(std::string_view line) {
    for (char ch : line) {
        if (ch == '#') return true;
        if (!isspace((unsigned char)ch)) return false;
    }
    return true;
}

bool first_word_is_address(std::string_view line) {
    SetCursor c{line, 0};
    double time;
    const std::string_view w = setfile_address(&c, &time);
    return !w.empty() && w[0] == '/';
}

// Looks texts up by their view, so that a text seen before costs no copy.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// --- The parser ---------------------------------------------------------------

class Parser {
public:
    Parser(const std::string &file, Score *score) : file_(file), score_(score) {
        *score_ = Score();
        score_->ignored_lines.assign((size_t)SCORE_IGNORED_KEY_COUNT, 0);
        intern("");
        PlayEvent p;
        play_event_absent(&p);
        take(p, absent_);
        play_event_sequencer(&p);
        take(p, sequencer_);
    }

    void line(std::string_view text, int64_t line_no) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (blank_or_comment(text)) {
            comment(text, line_no);
            return;
        }
        events_started_ = true;
        seen_first_ = true;
        if (format_ == 0) format_ = first_word_is_address(text) ? 2 : 1;
        ScoreEvent e;
        const bool made = format_ == 1 ? key_line(text, line_no, &e) : dump_line(text, line_no, &e);
        if (made) score_->events.push_back(e);
    }

    // The last line of a file that does not end in a line break. A recording
    // always ends its lines, so there it is a line cut off by a crash or a
    // full disk and is skipped whatever it holds (a count or a time cut short
    // would still read); in a capture of oscdump's it is read, and skipped
    // when it is bad.
    void last_line(std::string_view text, int64_t line_no) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (score_->header.recorded && text.find_first_not_of(" \t") != std::string_view::npos) {
            torn(line_no);
            return;
        }
        // A key=value score is typed by hand, often without a last line break:
        // its last line is a line like any other.
        const bool typed = format_ == 1 || (format_ == 0 && !first_word_is_address(text));
        torn_ = !typed;
        line(text, line_no);
        torn_ = false;
    }

    bool finish(std::string *error) {
        if (ahead_ > 0)
            warn_always(file_ + ": " + std::to_string(ahead_) + " /play message" +
                        (ahead_ == 1 ? " was" : "s were") + " due more than " +
                        std::to_string((int)SCORE_AHEAD_LIMIT) +
                        " s after it arrived (the first at line " + std::to_string(first_ahead_) +
                        "); the live engine dropped them, and so does the render");
        if (warnings_ > SCORE_REPORTED_LINES)
            warn_always(file_ + ": " + std::to_string(warnings_ - SCORE_REPORTED_LINES) +
                        " more lines skipped");
        if (score_->header.lost > 0)
            warn_always(file_ + ": the recording lost " + std::to_string(score_->header.lost) +
                        " /play message" + (score_->header.lost == 1 ? "" : "s") +
                        "; the render lacks them too");
        if (score_->header.lost_controls > 0)
            warn_always(file_ + ": the recording lost " + std::to_string(score_->header.lost_controls) +
                        " Gain dB change" + (score_->header.lost_controls == 1 ? "" : "s") +
                        " or Silence all press" + (score_->header.lost_controls == 1 ? "" : "es") +
                        "; the render lacks them too");
        if (score_->bad_lines > 0) {
            error->clear();
            for (const std::string &e : score_->errors) *error += e + "\n";
            if (score_->bad_lines > SCORE_REPORTED_LINES)
                *error += file_ + ": " + std::to_string(score_->bad_lines) +
                          " bad lines in all; the first " + std::to_string(SCORE_REPORTED_LINES) +
                          " are shown\n";
            error->pop_back();
            return false;
        }
        if (score_->events.empty()) {
            *error = file_ + ": no /play events";
            return false;
        }
        return span_is_renderable(error);
    }

private:
    void torn(int64_t line_no) {
        warn_always(where(file_, line_no) +
                    "the last line ends without a line break (the file was cut off there); skipped");
    }

    void bad(int64_t line_no, const std::string &message) {
        if (torn_) {
            warn_always(where(file_, line_no) + message + "; it is the last line and ends without "
                        "a line break (the file was cut off there); skipped");
            return;
        }
        if (score_->bad_lines++ < SCORE_REPORTED_LINES)
            score_->errors.push_back(where(file_, line_no) + message);
    }

    void warn(int64_t line_no, const std::string &message) {
        if (warnings_++ < SCORE_REPORTED_LINES)
            score_->warnings.push_back(where(file_, line_no) + message);
    }

    void warn_always(const std::string &message) { score_->warnings.push_back(message); }

    // The codec's event as an event's values, its texts interned.
    void take(const PlayEvent &p, ScoreValue *values) {
        for (int i = 0; i < PLAY_ARGC; i++) {
            switch (PLAY_TYPES[i]) {
            case 's': values[i].text = intern(p.values[i].text); break;
            case 'i': values[i].i = p.values[i].i; break;
            default: values[i].f = p.values[i].f; break;
            }
        }
    }

    uint32_t intern(std::string_view text) {
        const auto found = text_ids_.find(text);
        if (found != text_ids_.end()) return found->second;
        const uint32_t id = (uint32_t)score_->texts.size();
        score_->texts.emplace_back(text);
        text_ids_.emplace(score_->texts.back(), id);
        return id;
    }

    // The recording's header and its "lost" lines; other comments say nothing.
    void comment(std::string_view text, int64_t line_no) {
        if (text.find('#') == std::string_view::npos) return;  // a blank line
        if (!seen_first_) {
            seen_first_ = true;
            if (setfile_is_mark(text)) {
                score_->header.recorded = true;
                return;
            }
        }
        if (!score_->header.recorded) return;
        std::string_view value;
        const SetKey key = setfile_comment_key(text, &value);
        // A message lost for its text was numbered all the same.
        if (key == SET_LOST && setfile_is_text_loss(text)) play_lines_++;
        if (key == SET_LOST || key == SET_LOST_CONTROLS) {
            int64_t n = 0;
            const std::from_chars_result r =
                std::from_chars(value.data(), value.data() + value.size(), n);
            int64_t &count = key == SET_LOST ? score_->header.lost : score_->header.lost_controls;
            if (r.ec == std::errc() && n > 0) count = n > INT64_MAX - count ? INT64_MAX : count + n;
            return;
        }
        if (key == SET_SAMPLE) {
            SetSample note;
            if (!setfile_read_sample(value, &note)) {
                bad(line_no, "a sample note is SIZE MTIME HASH PATH, not '" + score_shown(value) + "'");
                return;
            }
            score_->header.sample_files.push_back(
                {std::string(note.path), note.size, note.modified_ns, note.hash, line_no});
            return;
        }
        if (key != SET_NO_KEY && !events_started_) header_setting(key, value, line_no);
    }

    void header_setting(SetKey key, std::string_view value, int64_t line_no) {
        ScoreHeader &h = score_->header;
        const std::string v(value);
        auto out_of_range = [&](const char *range) {
            bad(line_no, std::string("the recording's ") + SET_KEY_NAMES[key] + " '" + score_shown(v) +
                             "' is out of range (" + range + ")");
        };
        double number = 0;
        const bool is_number = setfile_read_double(value, &number) && std::isfinite(number);
        const bool whole = is_number && number == std::floor(number);
        switch (key) {
        case SET_VERSION: h.version = v; break;
        case SET_STARTED: h.started = v; break;
        case SET_RATE:
            if (!whole || number < 8000 || number > 384000) return out_of_range("8000 to 384000");
            h.rate = (int32_t)number;
            break;
        case SET_CHANNELS:
            if (!whole || number < 1 || number > 16) return out_of_range("1 to 16");
            h.channels = (int32_t)number;
            break;
        case SET_GAIN_DB:
            if (!is_number || number < SCORE_GAIN_DB_MIN || number > SCORE_GAIN_DB_MAX) return out_of_range("-40 to 40");
            h.gain_db = (float)number;
            break;
        case SET_OUTPUT_GAIN: {
            float f = 0;
            if (!setfile_read_float(value, &f) || !live_factor(f)) return out_of_range(live_factor_range().c_str());
            h.output_gain = f;
            break;
        }
        case SET_COMPRESSOR:
        case SET_SHAPE_COMPENSATION:
            if (v != "on" && v != "off") return out_of_range("on or off");
            (key == SET_COMPRESSOR ? h.compressor : h.shape_compensation) = v == "on";
            break;
        case SET_SAMPLES:
            if (v.empty()) return out_of_range("a folder");
            h.samples_root = v;
            break;
        case SET_POLYPHONY:
            if (!whole || number < 1 || number > 16384) return out_of_range("1 to 16384");
            h.polyphony = (int32_t)number;
            break;
        case SET_POOL:
            if (!whole || number < 512 || number > 16384) return out_of_range("512 to 16384");
            h.pool = (int32_t)number;
            break;
        case SET_BLOCK:
            if (!whole || number < 1 || number > 2048) return out_of_range("1 to 2048");
            h.block = (int32_t)number;
            break;
        case SET_LIMITER:
            if (v != "on" && v != "off") return out_of_range("on or off");
            h.limiter = v == "on";
            break;
        case SET_BEGAN:
            if (v != SET_BEGAN_WITH_ENGINE && v != SET_BEGAN_AFTER_START)
                return out_of_range(std::string(SET_BEGAN_WITH_ENGINE).append(" or ").append(SET_BEGAN_AFTER_START).c_str());
            h.with_engine = v == SET_BEGAN_WITH_ENGINE;
            break;
        default: break;
        }
    }

    // --- Format 1: SECONDS key=value ... ------------------------------------

    // Splits a line into words; double quotes group blanks into a word and
    // are removed; '#' outside quotes ends the line. False on an unclosed
    // quote. The words keep their storage from line to line.
    bool split_words(std::string_view line) {
        word_count_ = 0;
        size_t i = 0;
        const size_t n = line.size();
        while (i < n) {
            while (i < n && isspace((unsigned char)line[i])) i++;
            if (i >= n || line[i] == '#') break;
            if (word_count_ == words_.size()) words_.emplace_back();
            std::string &word = words_[word_count_++];
            word.clear();
            bool quoted = false;
            while (i < n && (quoted || (!isspace((unsigned char)line[i]) && line[i] != '#'))) {
                if (line[i] == '"')
                    quoted = !quoted;
                else
                    word += line[i];
                i++;
            }
            if (quoted) return false;
        }
        return true;
    }

    bool key_line(std::string_view line, int64_t line_no, ScoreEvent *e) {
        if (!split_words(line)) {
            bad(line_no, "unclosed double quote");
            return false;
        }
        if (word_count_ == 0) return false;  // only quotes and a comment
        // A missing key takes what a pattern sequencer sends for it.
        memcpy(e->values, sequencer_, sizeof e->values);
        e->line = line_no;

        const std::string &first = words_[0];
        double seconds;
        if (first.find('=') != std::string::npos) {
            bad(line_no, "a line starts with the event time in seconds, not '" + score_shown(first) + "'");
            return false;
        }
        if (!setfile_read_double(first, &seconds) || !std::isfinite(seconds) || seconds < 0 ||
            seconds >= 2147483647.0) {
            bad(line_no, "malformed time '" + score_shown(first) + "' (seconds from the start, 0 or more)");
            return false;
        }
        // The message carries the time as whole seconds and microseconds.
        double whole = std::floor(seconds);
        long long micros = std::llround((seconds - whole) * 1000000.0);
        if (micros >= 1000000) {
            whole += 1;
            micros -= 1000000;
        }
        e->values[0].i = (int32_t)whole;
        e->values[1].i = (int32_t)micros;
        set_time(e);

        const char *given[PLAY_ARGC] = {};  // the key that set each position
        for (size_t w = 1; w < word_count_; w++) {
            const std::string_view word = words_[w];
            const size_t eq = word.find('=');
            if (eq == std::string_view::npos || eq == 0) {
                bad(line_no, "expected key=value, got '" + score_shown(word) + "'");
                return false;
            }
            const std::string_view key = word.substr(0, eq);
            const std::string_view value = word.substr(eq + 1);
            const ScoreKey *spec = nullptr;
            for (const ScoreKey &k : SCORE_KEYS)
                if (key == k.name) spec = &k;
            if (!spec) {
                const int ignored = ignored_key(key);
                if (ignored >= 0) {
                    int64_t &first = score_->ignored_lines[(size_t)ignored];
                    if (first == 0) first = line_no;
                    continue;
                }
                const char *near = nearest_key(key);
                bad(line_no, "unknown key '" + score_shown(key) + "'" +
                                 (near ? std::string(" (did you mean '") + near + "'?)"
                                       : std::string(" (vorn-render --help lists the keys)")));
                return false;
            }
            const int position = spec->position;
            if (given[position]) {
                if (key == given[position])
                    bad(line_no, "key '" + std::string(key) + "' given twice");
                else
                    bad(line_no, "keys '" + std::string(given[position]) + "' and '" +
                                     std::string(key) + "' both set " + vorn_name(position));
                return false;
            }
            given[position] = spec->name;
            bool ok = true;
            switch (PLAY_TYPES[position]) {
            case 's': e->values[position].text = intern(value); break;
            case 'i': ok = setfile_read_int32(value, &e->values[position].i); break;
            default: ok = setfile_read_float(value, &e->values[position].f); break;
            }
            if (!ok) {
                bad(line_no, "malformed value '" + score_shown(value) + "' for " +
                                 std::string(key) +
                                 (PLAY_TYPES[position] == 'i' ? " (a whole number)" : " (a number)"));
                return false;
            }
        }
        if (!given[PLAY_SAMPLE_NAME] || e->values[PLAY_SAMPLE_NAME].text == 0) {
            bad(line_no, "no sample_name");
            return false;
        }
        return true;
    }

    // --- Format 2: oscdump lines --------------------------------------------

    // One oscdump line: true with e filled for a /play line that makes a
    // message; false for a line that makes none (warned about when it is a
    // /play line the handler could not decode) or a malformed one.
    bool dump_line(std::string_view line, int64_t line_no, ScoreEvent *e) {
        SetCursor c{line, 0};
        double arrived = 0;
        const std::string_view address = setfile_address(&c, &arrived);
        if (address.empty() || address[0] != '/') {
            bad(line_no, "not a line of oscdump output (no OSC address)");
            return false;
        }
        // A sound auditioned in the window is recorded with the arguments
        // of a /play, and plays as one.
        const bool audition = score_->header.recorded && address == SET_AUDITION_ADDRESS;
        if (address != "/play" && !audition) {
            if (score_->header.recorded && address.substr(0, strlen(SET_CONTROL_PREFIX)) == SET_CONTROL_PREFIX)
                control_line(address, &c, arrived, line_no);
            return false;
        }
        // Every /play line the recorder wrote has its number, whether it
        // makes a Sound or not; an audition has none.
        const uint64_t message = audition ? 0 : ++play_lines_;
        const std::string_view types = setfile_word(&c);
        args_.resize(types.size());
        for (size_t i = 0; i < types.size(); i++) {
            if (!setfile_read_value(&c, types[i], &args_[i])) {
                bad(line_no, "cannot read /play argument " + std::to_string(i) + " of type '" +
                                 score_shown(types.substr(i, 1)) + "'");
                return false;
            }
        }
        if (!setfile_at_end(&c)) {
            bad(line_no, "more values than the type tags '" + score_shown(types) + "' announce");
            return false;
        }
        const int argc = (int)args_.size();
        PlayFault fault;
        if (!play_check(types.data(), argc, &fault)) {
            if (fault.kind == PLAY_TOO_FEW)
                warn(line_no, "/play with " + std::to_string(argc) + " arguments (at least " +
                                  std::to_string(PLAY_REQUIRED_ARGS) +
                                  " are needed) makes no sound; skipped");
            else
                warn(line_no, "/play argument " + std::to_string(fault.position) + " has type '" +
                                  score_shown(std::string_view(&fault.tag, 1)) + "' where a " +
                                  (fault.kind == PLAY_NOT_TEXT ? "text" : "number") +
                                  " belongs; the message makes no sound; skipped");
            return false;
        }
        // What the /play handler takes for positions a short message lacks,
        // so that a captured short message renders as it sounded live.
        memcpy(e->values, absent_, sizeof e->values);
        e->line = line_no;
        e->message = score_->header.recorded ? message : 0;
        const int present = argc < PLAY_ARGC ? argc : PLAY_ARGC;
        for (int i = 0; i < present; i++) {
            if (!play_position_read(i)) continue;  // they go out as the absent ones do
            const SetValue &a = args_[(size_t)i];
            if (PLAY_TYPES[i] == 's')
                e->values[i].text = intern(a.text);
            else
                e->values[i] = captured_number(a, PLAY_TYPES[i]);
        }
        set_time(e);
        // The live engine drops what is due later than any sequencer
        // schedules; a recording knows when each message arrived.
        if (score_->header.recorded && arrived > 0 && e->time > arrived + SCORE_AHEAD_LIMIT) {
            if (ahead_++ == 0) first_ahead_ = line_no;
            return false;
        }
        return true;
    }

    // A control line of a recording: "/vorn/gain ff FACTOR DB" or
    // "/vorn/silence", at the time tag the output took it. Other "/vorn/"
    // addresses, of a later version, are skipped as other addresses are.
    void control_line(std::string_view address, SetCursor *c, double arrived, int64_t line_no) {
        if (address == SET_ADMIT_ADDRESS || address == SET_CLOCK_ADDRESS || address == SET_BUS_ADDRESS) {
            engine_line(address, c, line_no);
            return;
        }
        const bool gain = address == SET_GAIN_ADDRESS;
        if (!gain && address != SET_SILENCE_ADDRESS) return;
        const std::string name(address);
        const std::string_view types = setfile_word(c);
        args_.resize(types.size());
        for (size_t i = 0; i < types.size(); i++) {
            if (!setfile_read_value(c, types[i], &args_[i])) {
                bad(line_no, "cannot read " + name + " argument " + std::to_string(i) + " of type '" +
                                 score_shown(types.substr(i, 1)) + "'");
                return;
            }
        }
        if (!setfile_at_end(c)) {
            bad(line_no, "more values than the type tags '" + score_shown(types) + "' announce");
            return;
        }
        if (!(arrived > 0)) {
            bad(line_no, name + " without the time tag the output took it at");
            return;
        }
        ScoreControl control = {};
        control.time = arrived;
        control.line = line_no;
        control.after = score_->events.size();
        control.kind = gain ? SCORE_GAIN : SCORE_SILENCE;
        if (gain) {
            const float factor = args_.empty() || !args_[0].is_number ? NAN : captured_number(args_[0], 'f').f;
            if (!live_factor(factor)) {
                bad(line_no, "/vorn/gain takes the output factor first, " + live_factor_range());
                return;
            }
            control.gain = factor;
        }
        score_->controls.push_back(control);
    }

    // A note of what the engine did: "/vorn/admit hh MESSAGE FRAME",
    // "/vorn/clock hdd FRAME ANCHOR OFFSET", "/vorn/bus hiff FRAME BLOCK
    // COMPRESSOR GAIN".
    void engine_line(std::string_view address, SetCursor *c, int64_t line_no) {
        const std::string name(address);
        const char *want = address == SET_ADMIT_ADDRESS ? "hh" : address == SET_CLOCK_ADDRESS ? "hdd" : "hiff";
        const std::string_view types = setfile_word(c);
        if (types != want) {
            bad(line_no, name + " takes the type tags " + want);
            return;
        }
        SetValue v[4];
        for (size_t i = 0; i < types.size(); i++) {
            if (!setfile_read_value(c, types[i], &v[i])) {
                bad(line_no, "cannot read " + name + " argument " + std::to_string(i) + " of type '" +
                                 score_shown(types.substr(i, 1)) + "'");
                return;
            }
        }
        if (!setfile_at_end(c)) {
            bad(line_no, "more values than the type tags '" + score_shown(types) + "' announce");
            return;
        }
        if (address == SET_ADMIT_ADDRESS) {
            if (v[0].whole < 1 || v[1].whole < 0) {
                bad(line_no, name + " takes a message number 1 or more and a frame 0 or more");
                return;
            }
            score_->admits.push_back({(uint64_t)v[0].whole, v[1].whole});
            return;
        }
        if (v[0].whole < 0) {
            bad(line_no, name + " takes a frame 0 or more");
            return;
        }
        if (address == SET_CLOCK_ADDRESS) {
            if (!std::isfinite(v[1].number) || !std::isfinite(v[2].number)) {
                bad(line_no, name + " takes a finite anchor and offset");
                return;
            }
            score_->clocks.push_back({v[0].whole, v[1].number, v[2].number});
        } else {
            const float compressor = captured_number(v[2], 'f').f, gain = captured_number(v[3], 'f').f;
            if (v[1].whole < 1 || v[1].whole > 1 << 20 || !std::isfinite(compressor) || !(gain >= 0) ||
                !std::isfinite(gain)) {
                bad(line_no, name + " takes a block length of 1 or more and a finite compressor and gain");
                return;
            }
            score_->bus = ScoreBus{v[0].whole, (int32_t)v[1].whole, compressor, gain};
        }
    }

    // A stray timestamp (an event at second 0 in a capture of epoch times)
    // would make a render of years: the events of one score lie at most a
    // day apart.
    bool span_is_renderable(std::string *error) {
        const ScoreEvent *first = &score_->events.front(), *last = first;
        for (const ScoreEvent &e : score_->events) {
            if (e.time < first->time) first = &e;
            if (e.time >= last->time) last = &e;
        }
        const double span = last->time - first->time;
        if (span <= SCORE_SPAN_LIMIT) return true;
        char text[256];
        snprintf(text, sizeof text,
                 ": the events span %.1f hours, more than %.0f: the first at line %lld (%.6f s) "
                 "and the last at line %lld (%.6f s)",
                 span / 3600, SCORE_SPAN_LIMIT / 3600, (long long)first->line, first->time,
                 (long long)last->line, last->time);
        *error = file_ + text;
        return false;
    }

    const std::string &file_;
    Score *score_;
    int format_ = 0;  // 1: key=value lines, 2: oscdump
    bool seen_first_ = false;
    bool torn_ = false;  // reading a last line without its line break
    bool events_started_ = false;
    uint64_t play_lines_ = 0;     // /play lines of a recording so far, and text losses
    int64_t warnings_ = 0;
    int64_t ahead_ = 0;
    int64_t first_ahead_ = 0;
    std::vector<std::string> words_;
    size_t word_count_ = 0;
    std::vector<SetValue> args_;
    ScoreValue absent_[PLAY_ARGC];     // what a short captured message lacks
    ScoreValue sequencer_[PLAY_ARGC];  // what a key=value line does not give
    std::unordered_map<std::string, uint32_t, TextHash, TextEqual> text_ids_;
};

}  // namespace

bool score_parse(std::string_view text, const std::string &file_name, Score *score,
                 std::string *error) {
    Parser parser(file_name, score);
    int64_t line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            parser.last_line(text.substr(start), ++line_no);
            break;
        }
        parser.line(text.substr(start, end - start), ++line_no);
        start = end + 1;
    }
    return parser.finish(error);
}

bool score_load(const std::string &path, Score *score, std::string *error) {
    *score = Score();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *error = path + ": cannot read: " + strerror(EISDIR);
        return false;
    }
    if (fd < 0) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    Parser parser(path, score);
    std::vector<char> buffer(1 << 20);
    std::string carried;  // the start of a line that runs on into the next read
    int64_t line_no = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = path + ": cannot read: " + strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0) break;
        std::string_view piece(buffer.data(), (size_t)got);
        for (;;) {
            const size_t end = piece.find('\n');
            if (end == std::string_view::npos) {
                carried.append(piece);
                break;
            }
            if (carried.empty()) {
                parser.line(piece.substr(0, end), ++line_no);
            } else {
                carried.append(piece.substr(0, end));
                parser.line(carried, ++line_no);
                carried.clear();
            }
            piece.remove_prefix(end + 1);
        }
    }
    close(fd);
    if (!carried.empty()) parser.last_line(carried, ++line_no);
    return parser.finish(error);
}

std::string score_ignored_summary(const Score &score) {
    std::string out;
    const char *open_reason = nullptr;  // the reason of the group being listed
    for (int i = 0; i < SCORE_IGNORED_KEY_COUNT && (size_t)i < score.ignored_lines.size(); i++) {
        if (score.ignored_lines[(size_t)i] == 0) continue;
        const ScoreIgnoredKey &k = SCORE_IGNORED_KEYS[i];
        if (open_reason && strcmp(open_reason, k.reason) != 0) out += std::string(" (") + open_reason + ")";
        out += out.empty() ? "ignored: " : ", ";
        out += k.name;
        open_reason = k.reason;
    }
    if (open_reason) out += std::string(" (") + open_reason + ")";
    return out;
}

// The length of the UTF-8 sequence at text[i] when it is a whole, shortest
// one of a printable character; 0 otherwise (a C1 control is no printable
// character).
static size_t utf8_printable(std::string_view text, size_t i) {
    const unsigned char c = (unsigned char)text[i];
    const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0) return 0;
    uint32_t code = c & (0x7f >> n);
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        const unsigned char follow = (unsigned char)text[i + k];
        if ((follow & 0xc0) != 0x80) return 0;
        code = code << 6 | (follow & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code <= 0x9f) return 0;
    return n;
}

std::string score_shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
            i++;
            continue;
        }
        const size_t n = c >= 0x80 ? utf8_printable(text, i) : 0;
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
        i++;
    }
    return out;
}

const std::string &score_text(const Score &score, const ScoreEvent &event, int position) {
    return score.texts[event.values[position].text];
}

void score_play_event(const Score &score, const ScoreEvent &event, PlayEvent *out) {
    for (int i = 0; i < PLAY_ARGC; i++) {
        switch (PLAY_TYPES[i]) {
        case 's': out->values[i].text = score_text(score, event, i).c_str(); break;
        case 'i': out->values[i].i = event.values[i].i; break;
        default: out->values[i].f = event.values[i].f; break;
        }
    }
}

std::string score_sample_name(const Score &score, const ScoreEvent &event) {
    // Built as the /play handler builds it, so the bank finds it by this name.
    char name[PLAY_NAME_SIZE];
    play_sample_name(name, sizeof name, score_text(score, event, PLAY_SAMPLE_NAME).c_str(),
                     play_sample_index(event.values[PLAY_SAMPLE_INDEX].f));
    return name;
}

lo_message score_message(const Score &score, const ScoreEvent &event) {
    PlayEvent p;
    score_play_event(score, event, &p);
    return play_message_new(&p);
}
