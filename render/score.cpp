// Score parsing for the offline renderer: "SECONDS key=value" lines and
// oscdump captures, both turned into full 34-argument /play events.
#include "render/score.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

const char PLAY_TYPES[PLAY_ARGC + 1] = "iifsffffffsffffffiffffiffffsfffffi";

namespace {

// The keys of the key=value format, by their position in the message.
struct KeySpec {
    const char *name;
    int position;
};
const KeySpec KEYS[] = {
    {"cps", 2},
    {"sample_name", 3},
    {"begin", 5},
    {"end", 6},
    {"speed", 7},
    {"pan", 8},
    {"vowel_letter", 10},
    {"lowpass_frequency", 11},
    {"lowpass_resonance", 12},
    {"accelerate", 13},
    {"shape", 14},
    {"gain_setting", 16},
    {"cut_group", 17},
    {"delay_send", 18},
    {"delay_time", 19},
    {"delay_feedback", 20},
    {"crush", 21},
    {"coarse", 22},
    {"highpass_cutoff", 23},
    {"highpass_resonance", 24},
    {"bandpass_freq", 25},
    {"bandpass_q", 26},
    {"unit_letter", 27},
    {"loops", 28},
    {"sample_index", 29},
    {"attack", 30},
    {"hold", 31},
    {"release", 32},
};

// What a pattern sequencer sends for a parameter it was not given: a delay
// time, feedback, attack or release of -1 leaves that stage alone, and a gain
// setting of 1 is the sequencer's unity.
void set_sequencer_defaults(ScoreEvent *e) {
    for (int i = 0; i < PLAY_ARGC; i++) {
        e->ints[i] = 0;
        e->floats[i] = 0;
        e->texts[i].clear();
    }
    e->floats[2] = 1;      // cps
    e->floats[6] = 1;      // end
    e->floats[7] = 1;      // speed
    e->floats[8] = 0.5f;   // pan
    e->floats[16] = 1;     // gain_setting
    e->floats[19] = -1;    // delay_time
    e->floats[20] = -1;    // delay_feedback
    e->texts[27].assign(1, 'r');  // unit_letter
    e->floats[30] = -1;    // attack
    e->floats[32] = -1;    // release
}

// What the /play handler takes for positions a short message lacks, so that a
// captured short message renders as it sounded live.
void set_absent_defaults(ScoreEvent *e) {
    for (int i = 0; i < PLAY_ARGC; i++) {
        e->ints[i] = 0;
        e->floats[i] = 0;
        e->texts[i].clear();
    }
    e->texts[27].assign(1, 'r');
}

void set_time(ScoreEvent *e) {
    e->time = (double)e->ints[0] + (double)e->ints[1] / 1000000.0;
}

std::string where(const std::string &file, int line) {
    return file + ":" + std::to_string(line) + ": ";
}

bool parse_float(const std::string &text, float *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return false;
    errno = 0;
    char *end = nullptr;
    const float v = strtof(text.c_str(), &end);
    if (*end != '\0') return false;
    // An overflow to infinity is a typo, not a request for infinity.
    if (errno == ERANGE && std::isinf(v)) return false;
    *out = v;
    return true;
}

bool parse_double(const std::string &text, double *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return false;
    char *end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (*end != '\0') return false;
    *out = v;
    return true;
}

bool parse_int64(const std::string &text, int64_t *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return false;
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE) return false;
    *out = v;
    return true;
}

bool parse_int32(const std::string &text, int32_t *out) {
    int64_t v;
    if (!parse_int64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

// The conversions the /play handler applies to a number sent with another
// numeric type than its position's.
int32_t int32_from_double(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;
}

int32_t int32_from_int64(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

int32_t floor_int(float v) { return int32_from_double(std::floor((double)v)); }

// --- Format 1: SECONDS key=value ... ----------------------------------------

// Splits a line into words; double quotes group blanks into a word and are
// removed; '#' outside quotes ends the line. False on an unclosed quote.
bool split_words(const std::string &line, std::vector<std::string> *words) {
    words->clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && isspace((unsigned char)line[i])) i++;
        if (i >= n || line[i] == '#') break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || (!isspace((unsigned char)line[i]) && line[i] != '#'))) {
            if (line[i] == '"')
                quoted = !quoted;
            else
                word += line[i];
            i++;
        }
        if (quoted) return false;
        words->push_back(word);
    }
    return true;
}

bool parse_key_line(const std::string &file, int line_no, const std::vector<std::string> &words,
                    ScoreEvent *e, std::string *error) {
    const std::string at = where(file, line_no);
    set_sequencer_defaults(e);
    e->line = line_no;

    double seconds;
    if (words[0].find('=') != std::string::npos) {
        *error = at + "a line starts with the event time in seconds, not '" + words[0] + "'";
        return false;
    }
    if (!parse_double(words[0], &seconds) || !std::isfinite(seconds) || seconds < 0 ||
        seconds >= 2147483647.0) {
        *error = at + "malformed time '" + words[0] + "' (seconds from the start, 0 or more)";
        return false;
    }
    // The message carries the time as whole seconds and microseconds.
    double whole = std::floor(seconds);
    long long micros = std::llround((seconds - whole) * 1000000.0);
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    e->ints[0] = (int32_t)whole;
    e->ints[1] = (int32_t)micros;
    set_time(e);

    bool given[PLAY_ARGC] = {};
    for (size_t w = 1; w < words.size(); w++) {
        const std::string &word = words[w];
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = at + "expected key=value, got '" + word + "'";
            return false;
        }
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        int position = -1;
        for (const KeySpec &k : KEYS)
            if (key == k.name) position = k.position;
        if (position < 0) {
            *error = at + "unknown key '" + key + "'";
            return false;
        }
        if (given[position]) {
            *error = at + "key '" + key + "' given twice";
            return false;
        }
        given[position] = true;
        bool ok = true;
        switch (PLAY_TYPES[position]) {
        case 's': e->texts[position] = value; break;
        case 'i': ok = parse_int32(value, &e->ints[position]); break;
        default: ok = parse_float(value, &e->floats[position]); break;
        }
        if (!ok) {
            *error = at + "malformed value '" + value + "' for " + key +
                     (PLAY_TYPES[position] == 'i' ? " (a whole number)" : " (a number)");
            return false;
        }
    }
    if (!given[3] || e->texts[3].empty()) {
        *error = at + "no sample_name";
        return false;
    }
    return true;
}

// --- Format 2: oscdump lines ------------------------------------------------

// oscdump's time tag column: 8 hex digits, a dot, 8 hex digits.
bool is_time_tag(const std::string &word) {
    if (word.size() != 17 || word[8] != '.') return false;
    for (size_t i = 0; i < word.size(); i++)
        if (i != 8 && !isxdigit((unsigned char)word[i])) return false;
    return true;
}

struct Cursor {
    const std::string &line;
    size_t pos;
};

void skip_blanks(Cursor *c) {
    while (c->pos < c->line.size() && c->line[c->pos] == ' ') c->pos++;
}

std::string next_word(Cursor *c) {
    skip_blanks(c);
    const size_t start = c->pos;
    while (c->pos < c->line.size() && c->line[c->pos] != ' ') c->pos++;
    return c->line.substr(start, c->pos - start);
}

// A string as oscdump prints it: in double quotes, with nothing escaped. The closing quote is the first one followed by a blank
// or the end of the line, so a text holding a quote and a blank is ambiguous;
// oscdump's output leaves no better choice.
bool next_text(Cursor *c, char quote, std::string *out) {
    skip_blanks(c);
    const std::string &s = c->line;
    if (c->pos >= s.size() || s[c->pos] != quote) return false;
    for (size_t i = c->pos + 1; i < s.size(); i++) {
        if (s[i] == quote && (i + 1 == s.size() || s[i + 1] == ' ')) {
            *out = s.substr(c->pos + 1, i - c->pos - 1);
            c->pos = i + 1;
            return true;
        }
    }
    return false;
}

// One argument of a captured message: the number or text oscdump printed.
struct Captured {
    char type;
    bool is_number;
    double number;     // for 'f' and 'd'
    int64_t whole;     // for 'i' and 'h'
    std::string text;  // for 's' and 'S'
};

bool is_numeric_type(char t) { return t == 'i' || t == 'h' || t == 'f' || t == 'd'; }

bool read_captured(Cursor *c, char type, Captured *a) {
    a->type = type;
    a->is_number = is_numeric_type(type);
    switch (type) {
    case 'i':
    case 'h': return parse_int64(next_word(c), &a->whole);
    case 'f':
    case 'd': return parse_double(next_word(c), &a->number);
    case 's': return next_text(c, '"', &a->text);
    case 'S': {
        // oscdump 0.31 prints a symbol as a quote and the text, with no
        // closing quote (later versions close it), so a symbol ends at a blank.
        std::string w = next_word(c);
        if (w.empty() || w[0] != '\'') return false;
        w.erase(0, 1);
        if (!w.empty() && w.back() == '\'') w.pop_back();
        a->text = w;
        return true;
    }
    case 'c': {
        skip_blanks(c);
        const std::string &s = c->line;
        if (c->pos + 3 > s.size() || s[c->pos] != '\'' || s[c->pos + 2] != '\'') return false;
        c->pos += 3;
        return true;
    }
    case 'T': return next_word(c) == "#T";
    case 'F': return next_word(c) == "#F";
    case 'N': return next_word(c) == "Nil";
    case 'I': return next_word(c) == "Infinitum";
    case 't': return is_time_tag(next_word(c));
    default: return false;
    }
}

float captured_float(const Captured &a) {
    switch (a.type) {
    case 'i':
    case 'h': return (float)a.whole;
    default: return (float)a.number;
    }
}

int32_t captured_int(const Captured &a) {
    switch (a.type) {
    case 'i':
    case 'h': return int32_from_int64(a.whole);
    case 'f': return int32_from_double((double)(float)a.number);
    default: return int32_from_double(a.number);
    }
}

// Parses one oscdump line. Returns 1 with e filled for a /play line that
// makes a message, 0 for a line that makes none (warning set when it is a
// /play line the handler could not decode), -1 on a malformed line.
int parse_dump_line(const std::string &file, int line_no, const std::string &line, ScoreEvent *e,
                    std::string *warning, std::string *error) {
    const std::string at = where(file, line_no);
    Cursor c{line, 0};
    std::string address = next_word(&c);
    if (is_time_tag(address)) address = next_word(&c);
    if (address.empty() || address[0] != '/') {
        *error = at + "not a line of oscdump output (no OSC address)";
        return -1;
    }
    if (address != "/play") return 0;
    const std::string types = next_word(&c);
    std::vector<Captured> args(types.size());
    for (size_t i = 0; i < types.size(); i++) {
        if (!read_captured(&c, types[i], &args[i])) {
            *error = at + "cannot read /play argument " + std::to_string(i) + " of type '" +
                     types[i] + "'";
            return -1;
        }
    }
    skip_blanks(&c);
    if (c.pos != line.size()) {
        *error = at + "more values than the type tags '" + types + "' announce";
        return -1;
    }
    const int argc = (int)args.size();
    if (argc < 15) {
        *warning = at + "/play with " + std::to_string(argc) +
                   " arguments (at least 15 are needed) makes no sound; skipped";
        return 0;
    }
    set_absent_defaults(e);
    e->line = line_no;
    const int present = argc < PLAY_ARGC ? argc : PLAY_ARGC;
    for (int i = 0; i < present; i++) {
        // Positions 4, 9, 15 and 33 are never read; they go out as zeroes.
        if (i == 4 || i == 9 || i == 15 || i == 33) continue;
        const Captured &a = args[(size_t)i];
        const char want = PLAY_TYPES[i];
        if (want == 's') {
            if (a.type != 's' && a.type != 'S') {
                *warning = at + "/play argument " + std::to_string(i) + " has type '" + a.type +
                           "' where a text belongs; the message makes no sound; skipped";
                return 0;
            }
            e->texts[i] = a.text;
        } else if (!a.is_number) {
            *warning = at + "/play argument " + std::to_string(i) + " has type '" + a.type +
                       "' where a number belongs; the message makes no sound; skipped";
            return 0;
        } else if (want == 'i') {
            e->ints[i] = captured_int(a);
        } else {
            e->floats[i] = captured_float(a);
        }
    }
    set_time(e);
    return 1;
}

bool first_word_is_address(const std::string &line) {
    Cursor c{line, 0};
    std::string w = next_word(&c);
    if (is_time_tag(w)) w = next_word(&c);
    return !w.empty() && w[0] == '/';
}

bool blank_or_comment(const std::string &line) {
    for (char ch : line) {
        if (ch == '#') return true;
        if (!isspace((unsigned char)ch)) return false;
    }
    return true;
}

// A stray timestamp (an event at second 0 in a capture of epoch times) would
// make a render of years: the events of one score lie at most a day apart.
bool span_is_renderable(const Score &score, const std::string &file, std::string *error) {
    const ScoreEvent *first = &score.events.front(), *last = first;
    for (const ScoreEvent &e : score.events) {
        if (e.time < first->time) first = &e;
        if (e.time >= last->time) last = &e;
    }
    const double span = last->time - first->time;
    if (span <= SCORE_SPAN_LIMIT) return true;
    char text[256];
    snprintf(text, sizeof text,
             "%s: the events span %.1f hours, more than %.0f: the first at line %d (%.6f s) and "
             "the last at line %d (%.6f s)",
             file.c_str(), span / 3600, SCORE_SPAN_LIMIT / 3600, first->line, first->time,
             last->line, last->time);
    *error = text;
    return false;
}

}  // namespace

bool score_parse(const std::string &text, const std::string &file_name, Score *score,
                 std::string *error) {
    score->events.clear();
    score->warnings.clear();
    std::vector<std::string> lines;
    {
        std::string line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    int format = 0;  // 1: key=value lines, 2: oscdump
    std::vector<std::string> words;
    for (size_t n = 0; n < lines.size(); n++) {
        const std::string &line = lines[n];
        const int line_no = (int)n + 1;
        if (blank_or_comment(line)) continue;
        if (format == 0) format = first_word_is_address(line) ? 2 : 1;
        ScoreEvent e;
        if (format == 1) {
            if (!split_words(line, &words)) {
                *error = where(file_name, line_no) + "unclosed double quote";
                return false;
            }
            if (!parse_key_line(file_name, line_no, words, &e, error)) return false;
            score->events.push_back(std::move(e));
        } else {
            std::string warning;
            const int got = parse_dump_line(file_name, line_no, line, &e, &warning, error);
            if (got < 0) return false;
            if (got > 0) score->events.push_back(std::move(e));
            if (!warning.empty()) score->warnings.push_back(warning);
        }
    }
    if (score->events.empty()) {
        *error = file_name + ": no /play events";
        return false;
    }
    return span_is_renderable(*score, file_name, error);
}

bool score_load(const std::string &path, Score *score, std::string *error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + ": cannot read: " + strerror(EISDIR);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *error = path + ": cannot read: " + strerror(errno);
        return false;
    }
    return score_parse(text.str(), path, score, error);
}

std::string score_sample_name(const ScoreEvent &event) {
    // Built as the /play handler builds it, so the bank finds it by this name.
    char name[256];
    const int32_t index = floor_int(event.floats[29]);
    if (index != 0)
        snprintf(name, sizeof name, "%s:%lld", event.texts[3].c_str(),
                 std::llabs((long long)index));
    else
        snprintf(name, sizeof name, "%s", event.texts[3].c_str());
    return name;
}

lo_message score_message(const ScoreEvent &event) {
    lo_message m = lo_message_new();
    if (!m) return nullptr;
    for (int i = 0; i < PLAY_ARGC; i++) {
        int r = 0;
        switch (PLAY_TYPES[i]) {
        case 'i': r = lo_message_add_int32(m, event.ints[i]); break;
        case 's': r = lo_message_add_string(m, event.texts[i].c_str()); break;
        default: r = lo_message_add_float(m, event.floats[i]); break;
        }
        if (r != 0) {
            lo_message_free(m);
            return nullptr;
        }
    }
    return m;
}
