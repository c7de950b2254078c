// Score parsing for the offline renderer: "SECONDS key=value" lines and
// oscdump captures (Vorn's own recordings among them), both turned into full
// 34-argument /play events, a line at a time.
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
};
const int SCORE_KEY_COUNT = (int)(sizeof SCORE_KEYS / sizeof SCORE_KEYS[0]);

namespace {

// The first line of a set Vorn recorded; "# name: value" comment lines after
// it, before the first event, name the settings it was played with, and a
// "# lost: N ..." line anywhere counts messages the recording could not keep.
constexpr std::string_view RECORDING_MARK = "# Vorn set recording";

// Seconds between the time tags' epoch (1900) and the Unix epoch.
constexpr double NTP_UNIX_OFFSET = 2208988800.0;

// The names Vorn gives the positions (the first of SCORE_KEYS for each).
const char *vorn_name(int position) {
    for (const ScoreKey &k : SCORE_KEYS)
        if (k.position == position) return k.name;
    return "?";
}

std::string where(const std::string &file, int64_t line) {
    return file + ":" + std::to_string(line) + ": ";
}

// --- Numbers ----------------------------------------------------------------
//
// Each reads the whole word as strtod, strtof and strtoll would, and refuses
// a word with a leading blank or anything after the number. std::from_chars
// reads the usual forms several times faster; whatever it does not take (a
// leading '+', hexadecimal, a value out of range) goes through the C call, so
// the result is the same either way.

template <typename T, typename C>
bool parse_via_c(std::string_view text, T *out, C convert) {
    char small[64];
    std::string large;
    const char *z;
    if (memchr(text.data(), '\0', text.size())) return false;
    if (text.size() < sizeof small) {
        memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        z = small;
    } else {
        large.assign(text);
        z = large.c_str();
    }
    errno = 0;
    char *end = nullptr;
    const T v = convert(z, &end);
    if (end != z + text.size()) return false;
    *out = v;
    return true;
}

template <typename T>
bool from_chars_whole(std::string_view text, T *out) {
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parse_float(std::string_view text, float *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return false;
    if (from_chars_whole(text, out)) return true;
    float v;
    if (!parse_via_c(text, &v, [](const char *z, char **end) { return strtof(z, end); }))
        return false;
    // An overflow to infinity is a typo, not a request for infinity.
    if (errno == ERANGE && std::isinf(v)) return false;
    *out = v;
    return true;
}

bool parse_double(std::string_view text, double *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return false;
    if (from_chars_whole(text, out)) return true;
    return parse_via_c(text, out, [](const char *z, char **end) { return strtod(z, end); });
}

bool parse_int64(std::string_view text, int64_t *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return false;
    if (from_chars_whole(text, out)) return true;
    int64_t v;
    if (!parse_via_c(text, &v,
                     [](const char *z, char **end) { return (int64_t)strtoll(z, end, 10); }))
        return false;
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

bool parse_int32(std::string_view text, int32_t *out) {
    int64_t v;
    if (!parse_int64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

void set_time(ScoreEvent *e) {
    e->time = play_time(e->values[PLAY_SECONDS].i, e->values[PLAY_MICROSECONDS].i);
}

// The edit distance between two keys, for the suggestion of a near one.
size_t distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key nearest to key: fewest edits, where a key cut short counts
// as one edit, since "lowpass_freq" means lowpass_frequency rather than the
// bandpass_freq fewer edits away.
const char *nearest_key(std::string_view key) {
    const char *best = SCORE_KEYS[0].name;
    size_t best_distance = SIZE_MAX;
    for (const ScoreKey &k : SCORE_KEYS) {
        const std::string_view name = k.name;
        const bool prefix = key.size() >= 3 && name.substr(0, key.size()) == key;
        const size_t d = prefix ? 1 : distance(key, name);
        if (d < best_distance) {
            best = k.name;
            best_distance = d;
        }
    }
    return best;
}

// --- oscdump's words ----------------------------------------------------------

// oscdump's time tag column: 8 hex digits, a dot, 8 hex digits.
bool is_time_tag(std::string_view word) {
    if (word.size() != 17 || word[8] != '.') return false;
    for (size_t i = 0; i < word.size(); i++)
        if (i != 8 && !isxdigit((unsigned char)word[i])) return false;
    return true;
}

// The time tag as Unix seconds; 0 for liblo's "immediately" (0.1).
double time_tag_seconds(std::string_view word) {
    uint32_t sec = 0, frac = 0;
    std::from_chars(word.data(), word.data() + 8, sec, 16);
    std::from_chars(word.data() + 9, word.data() + 17, frac, 16);
    if (sec == 0) return 0;
    return (double)sec - NTP_UNIX_OFFSET + (double)frac / 4294967296.0;
}

struct Cursor {
    std::string_view line;
    size_t pos;
};

void skip_blanks(Cursor *c) {
    while (c->pos < c->line.size() && c->line[c->pos] == ' ') c->pos++;
}

std::string_view next_word(Cursor *c) {
    skip_blanks(c);
    const size_t start = c->pos;
    while (c->pos < c->line.size() && c->line[c->pos] != ' ') c->pos++;
    return c->line.substr(start, c->pos - start);
}

// A string as oscdump prints it: in double quotes, with nothing escaped. The
// closing quote is the first one followed by a blank or the end of the line,
// so a text holding a quote and a blank is ambiguous; oscdump's output leaves
// no better choice.
bool next_text(Cursor *c, std::string_view *out) {
    skip_blanks(c);
    const std::string_view s = c->line;
    if (c->pos >= s.size() || s[c->pos] != '"') return false;
    for (size_t i = c->pos + 1; i < s.size(); i++) {
        if (s[i] == '"' && (i + 1 == s.size() || s[i + 1] == ' ')) {
            *out = s.substr(c->pos + 1, i - c->pos - 1);
            c->pos = i + 1;
            return true;
        }
    }
    return false;
}

// A bracketed value as liblo prints a blob ("[5b 0x61 ...]"), after an
// optional word (MIDI's "MIDI [0x01 ...]").
bool next_bracketed(Cursor *c, std::string_view lead) {
    if (!lead.empty() && next_word(c) != lead) return false;
    skip_blanks(c);
    const std::string_view s = c->line;
    if (c->pos >= s.size() || s[c->pos] != '[') return false;
    const size_t close = s.find(']', c->pos);
    if (close == std::string_view::npos) return false;
    c->pos = close + 1;
    return true;
}

// One argument of a captured message: the number or text oscdump printed.
struct Captured {
    char type;
    bool is_number;
    double number;          // for 'f' and 'd'
    int64_t whole;          // for 'i' and 'h'
    std::string_view text;  // for 's' and 'S'
};

bool is_numeric_type(char t) { return t == 'i' || t == 'h' || t == 'f' || t == 'd'; }

bool read_captured(Cursor *c, char type, Captured *a) {
    a->type = type;
    a->is_number = is_numeric_type(type);
    a->whole = 0;
    a->number = 0;
    switch (type) {
    case 'i':
    case 'h': return parse_int64(next_word(c), &a->whole);
    case 'f':
    case 'd': return parse_double(next_word(c), &a->number);
    case 's': return next_text(c, &a->text);
    case 'S': {
        // oscdump 0.31 prints a symbol as a quote and the text, with no
        // closing quote (later versions close it), so a symbol ends at a blank.
        std::string_view w = next_word(c);
        if (w.empty() || w[0] != '\'') return false;
        w.remove_prefix(1);
        if (!w.empty() && w.back() == '\'') w.remove_suffix(1);
        a->text = w;
        return true;
    }
    case 'c': {
        skip_blanks(c);
        const std::string_view s = c->line;
        if (c->pos + 3 > s.size() || s[c->pos] != '\'' || s[c->pos + 2] != '\'') return false;
        c->pos += 3;
        return true;
    }
    case 'T': return next_word(c) == "#T";
    case 'F': return next_word(c) == "#F";
    case 'N': return next_word(c) == "Nil";
    case 'I': return next_word(c) == "Infinitum";
    case 't': return is_time_tag(next_word(c));
    case 'b': return next_bracketed(c, "");
    case 'm': return next_bracketed(c, "MIDI");
    default: return false;
    }
}

// The captured number as a position of type want ('i' or 'f') takes it.
ScoreValue captured_number(const Captured &a, char want) {
    ScoreValue v;
    if (want == 'i')
        v.i = play_number_int(a.type, a.whole, a.number);
    else
        v.f = play_number_float(a.type, a.whole, a.number);
    return v;
}

bool blank_or_comment(std::string_view line) {
    for (char ch : line) {
        if (ch == '#') return true;
        if (!isspace((unsigned char)ch)) return false;
    }
    return true;
}

bool first_word_is_address(std::string_view line) {
    Cursor c{line, 0};
    std::string_view w = next_word(&c);
    if (is_time_tag(w)) w = next_word(&c);
    return !w.empty() && w[0] == '/';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isspace((unsigned char)s.front())) s.remove_prefix(1);
    while (!s.empty() && isspace((unsigned char)s.back())) s.remove_suffix(1);
    return s;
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
    void bad(int64_t line_no, const std::string &message) {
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
        text = trim(text);
        if (text.empty()) return;
        if (!seen_first_) {
            seen_first_ = true;
            if (text.substr(0, RECORDING_MARK.size()) == RECORDING_MARK) {
                score_->header.recorded = true;
                return;
            }
        }
        seen_first_ = true;
        if (!score_->header.recorded) return;
        text.remove_prefix(1);
        text = trim(text);
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view name = trim(text.substr(0, colon));
        const std::string_view value = trim(text.substr(colon + 1));
        if (name == "lost" || name == "lost controls") {
            int64_t n = 0;
            const std::from_chars_result r =
                std::from_chars(value.data(), value.data() + value.size(), n);
            int64_t &count = name == "lost" ? score_->header.lost : score_->header.lost_controls;
            if (r.ec == std::errc() && n > 0) count = n > INT64_MAX - count ? INT64_MAX : count + n;
            return;
        }
        if (!events_started_) header_setting(name, value, line_no);
    }

    void header_setting(std::string_view name, std::string_view value, int64_t line_no) {
        ScoreHeader &h = score_->header;
        const std::string v(value);
        auto out_of_range = [&](const char *range) {
            bad(line_no, "the recording's " + std::string(name) + " '" + v +
                             "' is out of range (" + range + ")");
        };
        double number = 0;
        const bool is_number = parse_double(value, &number) && std::isfinite(number);
        const bool whole = is_number && number == std::floor(number);
        if (name == "version") {
            h.version = v;
        } else if (name == "started") {
            h.started = v;
        } else if (name == "rate") {
            if (!whole || number < 8000 || number > 384000) return out_of_range("8000 to 384000");
            h.rate = (int32_t)number;
        } else if (name == "channels") {
            if (!whole || number < 1 || number > 16) return out_of_range("1 to 16");
            h.channels = (int32_t)number;
        } else if (name == "gain_db") {
            if (!is_number || number < -100 || number > 40) return out_of_range("-100 to 40");
            h.gain_db = (float)number;
        } else if (name == "output_gain") {
            float f = 0;
            if (!parse_float(value, &f) || !std::isfinite(f) || f < 0)
                return out_of_range("0 or more");
            h.output_gain = f;
        } else if (name == "compressor" || name == "shape_compensation") {
            if (v != "on" && v != "off") return out_of_range("on or off");
            (name == "compressor" ? h.compressor : h.shape_compensation) = v == "on";
        } else if (name == "samples") {
            if (v.empty()) return out_of_range("a folder");
            h.samples_root = v;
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
            bad(line_no, "a line starts with the event time in seconds, not '" + first + "'");
            return false;
        }
        if (!parse_double(first, &seconds) || !std::isfinite(seconds) || seconds < 0 ||
            seconds >= 2147483647.0) {
            bad(line_no, "malformed time '" + first + "' (seconds from the start, 0 or more)");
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
                bad(line_no, "expected key=value, got '" + std::string(word) + "'");
                return false;
            }
            const std::string_view key = word.substr(0, eq);
            const std::string_view value = word.substr(eq + 1);
            const ScoreKey *spec = nullptr;
            for (const ScoreKey &k : SCORE_KEYS)
                if (key == k.name) spec = &k;
            if (!spec) {
                bad(line_no, "unknown key '" + std::string(key) + "' (did you mean '" +
                                 nearest_key(key) + "'?)");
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
            case 'i': ok = parse_int32(value, &e->values[position].i); break;
            default: ok = parse_float(value, &e->values[position].f); break;
            }
            if (!ok) {
                bad(line_no, "malformed value '" + std::string(value) + "' for " +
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
        Cursor c{line, 0};
        std::string_view address = next_word(&c);
        double arrived = 0;
        if (is_time_tag(address)) {
            arrived = time_tag_seconds(address);
            address = next_word(&c);
        }
        if (address.empty() || address[0] != '/') {
            bad(line_no, "not a line of oscdump output (no OSC address)");
            return false;
        }
        if (address != "/play") {
            if (score_->header.recorded && address.substr(0, 6) == "/vorn/")
                control_line(address, &c, arrived, line_no);
            return false;
        }
        const std::string_view types = next_word(&c);
        args_.resize(types.size());
        for (size_t i = 0; i < types.size(); i++) {
            if (!read_captured(&c, types[i], &args_[i])) {
                bad(line_no, "cannot read /play argument " + std::to_string(i) + " of type '" +
                                 types[i] + "'");
                return false;
            }
        }
        skip_blanks(&c);
        if (c.pos != line.size()) {
            bad(line_no, "more values than the type tags '" + std::string(types) + "' announce");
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
                                  fault.tag + "' where a " +
                                  (fault.kind == PLAY_NOT_TEXT ? "text" : "number") +
                                  " belongs; the message makes no sound; skipped");
            return false;
        }
        // What the /play handler takes for positions a short message lacks,
        // so that a captured short message renders as it sounded live.
        memcpy(e->values, absent_, sizeof e->values);
        e->line = line_no;
        const int present = argc < PLAY_ARGC ? argc : PLAY_ARGC;
        for (int i = 0; i < present; i++) {
            if (!play_position_read(i)) continue;  // they go out as the absent ones do
            const Captured &a = args_[(size_t)i];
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
    void control_line(std::string_view address, Cursor *c, double arrived, int64_t line_no) {
        const bool gain = address == "/vorn/gain";
        if (!gain && address != "/vorn/silence") return;
        const std::string name(address);
        const std::string_view types = next_word(c);
        args_.resize(types.size());
        for (size_t i = 0; i < types.size(); i++) {
            if (!read_captured(c, types[i], &args_[i])) {
                bad(line_no, "cannot read " + name + " argument " + std::to_string(i) + " of type '" +
                                 types[i] + "'");
                return;
            }
        }
        skip_blanks(c);
        if (c->pos != c->line.size()) {
            bad(line_no, "more values than the type tags '" + std::string(types) + "' announce");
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
            if (!(factor >= 0) || !std::isfinite(factor)) {
                bad(line_no, "/vorn/gain takes the output factor, a number 0 or more, first");
                return;
            }
            control.gain = factor;
        }
        score_->controls.push_back(control);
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
    bool events_started_ = false;
    int64_t warnings_ = 0;
    int64_t ahead_ = 0;
    int64_t first_ahead_ = 0;
    std::vector<std::string> words_;
    size_t word_count_ = 0;
    std::vector<Captured> args_;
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
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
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
    if (!carried.empty()) parser.line(carried, ++line_no);
    return parser.finish(error);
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
