// The set file's format: the recording's mark and header, the oscdump lines
// of its messages, its control and lost lines, written by the recorder and
// read back by vorn-render's score reader. Every text of the format and every
// conversion of a number to text and back is here, once.
#include "record/record.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/audio.h"

// Turns a set's messages and notes into lines of text and takes such lines apart again. A message
// line grows in a SetLine that the caller keeps: setfile_line_start empties it, setfile_line_value
// adds one argument at a time in the order of the type letters, setfile_line_end closes it, and
// setfile_line_free releases the buffer. The engine, control, lost and sample lines go into a
// caller's fixed buffer through snprintf instead. Reading moves a SetCursor along one line, first
// the address, then one value per type letter; the words and texts it returns are views into that
// line, which must outlive them.
const char SET_MARK[] = "# Vorn set recording";
const char SET_GAIN_ADDRESS[] = "/vorn/gain";
const char SET_SILENCE_ADDRESS[] = "/vorn/silence";
const char SET_AUDITION_ADDRESS[] = "/vorn/audition";
const char SET_CONTROL_PREFIX[] = "/vorn/";
const char SET_ADMIT_ADDRESS[] = "/vorn/admit";
const char SET_CLOCK_ADDRESS[] = "/vorn/clock";
const char SET_BUS_ADDRESS[] = "/vorn/bus";
// The header writes one of these two texts as the value of the "began" key.
const char SET_BEGAN_WITH_ENGINE[] = "with the engine";
const char SET_BEGAN_AFTER_START[] = "after Start";

// Indexed by SetKey, so the order here must be that of the enumeration: setfile_write_header looks
// names up by key, and setfile_comment_key turns a matching position back into the key. A changed
// name no longer matches recordings written with the old one.
const char *const SET_KEY_NAMES[SET_NO_KEY] = {
    "version", "started", "rate", "channels", "gain_db", "output_gain", "compressor",
    "shape_compensation", "samples", "polyphony", "pool", "block", "limiter", "began", "lost", "lost controls", "sample",
};

namespace {

// Seconds between the time tags' epoch (1900) and the Unix epoch.
constexpr double NTP_UNIX_OFFSET = 2208988800.0;

// The time tag of a time in Unix seconds: whole seconds since 1900 and a
// 32-bit fraction, rounded to the nearest; a time the tag cannot hold becomes
// "immediately".
void time_tag_of(double time, uint32_t *sec, uint32_t *frac) {
    // floor rather than truncation keeps the fraction at 0 or above for times before 1970 too:
    // -0.25 becomes -1 whole second and a fraction of 0.75.
    double whole = std::floor(time);
    double fraction = std::round((time - whole) * 4294967296.0);
    // Rounding can reach 2^32, which 32 bits cannot hold, so it is carried into the seconds;
    // 0.99999999999 becomes second 1, fraction 0.
    if (fraction >= 4294967296.0) {
        whole += 1;
        fraction = 0;
    }
    // Time 1.5 gives the tag 83aa7e81.80000000. A NaN fails both comparisons and so becomes
    // "immediately" as well, before any cast to an integer.
    const double ntp = whole + NTP_UNIX_OFFSET;
    *sec = ntp >= 0 && ntp < 4294967296.0 ? (uint32_t)ntp : 0;
    *frac = *sec ? (uint32_t)fraction : 1;
}

// The dB written beside a factor, with the two decimals a person reads.
void db_text(char *text, size_t size, float factor) { snprintf(text, size, "%.2f", audio_gain_db(factor)); }

// --- Writing ----------------------------------------------------------------

bool reserve(SetLine *line, size_t more) {
    // more leaves out the terminating NUL; the extra 1 makes room for it, so the text can be
    // terminated after every append.
    if (line->length + more + 1 <= line->capacity) return true;
    // Doubling keeps the number of reallocations low for long lines: with 1000 bytes used and 30
    // to come, 1031 are needed and 1024 grows to 2048.
    size_t capacity = line->capacity ? line->capacity : 1024;
    while (capacity < line->length + more + 1) capacity *= 2;
    // Kept apart from line->text until it is known to have worked: on failure the old buffer is
    // still valid, and the line still owns it for setfile_line_free.
    char *grown = (char *)realloc(line->text, capacity);
    if (!grown) return false;
    line->text = grown;
    line->capacity = capacity;
    return true;
}

// Declared apart from its definition because GCC does not take the attribute in this place on a
// definition; it lets the compiler check the arguments against the format.
bool append(SetLine *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a small buffer first, which also yields the length needed; only a text of 64
// characters or more is formatted a second time, straight into the line. Returns false when
// formatting fails or memory runs out, with the line's length unchanged.
bool append(SetLine *line, const char *format, ...) {
    char small[64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0 || !reserve(line, (size_t)n)) return false;
    // vsnprintf returns the full length even when it cut the text short: 63 characters fit with
    // their NUL, 64 do not.
    if ((size_t)n < sizeof small) {
        memcpy(line->text + line->length, small, (size_t)n + 1);
    } else {
        // The first vsnprintf used up the argument list, so it has to be started anew.
        va_start(args, format);
        vsnprintf(line->text + line->length, (size_t)n + 1, format, args);
        va_end(args);
    }
    line->length += (size_t)n;
    return true;
}

// For bytes that carry no terminator or that must not be read as a format; it writes the
// terminator itself, so that the line stays a C string between appends.
bool append_bytes(SetLine *line, const uint8_t *bytes, uint32_t n) {
    if (!reserve(line, n)) return false;
    if (n > 0) memcpy(line->text + line->length, bytes, n);  // an empty text may have no bytes at all
    line->length += n;
    line->text[line->length] = '\0';
    return true;
}

// Whether a text can be read back: nothing may break the line, a string's
// closing quote is the first one before a blank, and a symbol ends at a blank.
bool text_fits(char type, const uint8_t *bytes, uint32_t n) {
    for (uint32_t k = 0; k < n; k++) {
        if (bytes[k] == '\n' || bytes[k] == '\r') return false;
        if (type == LO_SYMBOL && bytes[k] == ' ') return false;
        // A quote as the very last byte is allowed: the closing quote follows it, not a blank. The
        // text a" is written as "a"" and next_text takes the second of the two quotes as the
        // closing one.
        if (type == LO_STRING && bytes[k] == '"' && k + 1 < n && bytes[k + 1] == ' ') return false;
    }
    return true;
}

// Copied with memcpy because p may stand at an address not aligned for a uint32_t; the bytes are
// taken in the machine's own order.
uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// --- Reading ----------------------------------------------------------------

void skip_blanks(SetCursor *c) {
    while (c->pos < c->line.size() && c->line[c->pos] == ' ') c->pos++;
}

// A string as oscdump prints it: in double quotes, with nothing escaped. The
// closing quote is the first one followed by a blank or the end of the line,
// so a text holding a quote and a blank is ambiguous; oscdump's output leaves
// no better choice.
bool next_text(SetCursor *c, std::string_view *out) {
    skip_blanks(c);
    const std::string_view s = c->line;
    if (c->pos >= s.size() || s[c->pos] != '"') return false;
    // The search begins after the opening quote, so "" gives an empty text and still returns true.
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
// optional word (MIDI's "MIDI [0x01 ...]"); *inside is what the brackets hold.
bool next_bracketed(SetCursor *c, std::string_view lead, std::string_view *inside) {
    // The word is consumed even when it differs, so after a false the cursor no longer stands at
    // the value's start.
    if (!lead.empty() && setfile_word(c) != lead) return false;
    skip_blanks(c);
    const std::string_view s = c->line;
    if (c->pos >= s.size() || s[c->pos] != '[') return false;
    // The first closing bracket ends the value; a blob or a MIDI message is written as hexadecimal
    // bytes and so never holds one itself.
    const size_t close = s.find(']', c->pos);
    if (close == std::string_view::npos) return false;
    *inside = s.substr(c->pos + 1, close - c->pos - 1);
    c->pos = close + 1;
    return true;
}

// std::from_chars reads the usual forms of a number several times faster
// than the C calls; whatever it does not take (a leading '+', hexadecimal, a
// value out of range) goes through the C call, so the result is the same
// either way.
template <typename T, typename C>
bool parse_via_c(std::string_view text, T *out, C convert) {
    char small[64];
    std::string large;
    const char *z;
    if (memchr(text.data(), '\0', text.size())) return false;
    // The C calls need a terminated text, which a view does not promise; up to 63 characters are
    // copied to the stack and only longer ones to the heap.
    if (text.size() < sizeof small) {
        memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        z = small;
    } else {
        large.assign(text);
        z = large.c_str();
    }
    // The C calls set errno on a range error but never clear it, and the callers test it for
    // ERANGE after this returns.
    errno = 0;
    char *end = nullptr;
    const T v = convert(z, &end);
    // The conversion must have used the whole text: "12x" stops after two characters and is
    // refused.
    if (end != z + text.size()) return false;
    *out = v;
    return true;
}

// Takes a text only when all of it is a number. For "12x" *out has already been set to 12 when
// false is returned, so a caller must go by the result and not by *out.
template <typename T>
bool from_chars_whole(std::string_view text, T *out) {
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The casts matter: isspace is undefined for negative values, which a plain char above 127 can
// have. The result is a view into the same text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isspace((unsigned char)s.front())) s.remove_prefix(1);
    while (!s.empty() && isspace((unsigned char)s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// --- Writing ----------------------------------------------------------------

int setfile_write_header(FILE *f, const SetHeader *h) {
    const char *const *k = SET_KEY_NAMES;
    // The gain goes out twice: as rounded dB for people and as a factor with nine digits, from
    // which the same float can be read back.
    char db[16];
    db_text(db, sizeof db, h->output_gain);
    // The arguments must follow the format's order, mostly a key's name and then its value. The
    // explanatory lines may contain colons too, because setfile_comment_key accepts only text
    // before the colon that equals a key's name.
    const int n = fprintf(
        f,
        "%s: every /play message as received, in oscdump's format.\n"
        "# Bounce it with: vorn-render %s OUT.wav\n"
        "# %s: %s\n"
        "# %s: %s\n"
        "# %s: %d\n"
        "# %s: %d\n"
        "# %s: %s\n"
        "# %s: %.9g\n"
        "# %s: %s\n"
        "# %s: %s\n"
        "# %s: %s\n"
        "# %s: %d\n"
        "# %s: %d\n"
        "# %s: %d\n"
        "# %s: %s\n"
        "# %s: %s\n"
        "# Gain dB changes and Silence all presses during the set are %s lines (the\n"
        "# output factor, then dB) and %s lines, timed when the output took them.\n"
        "# Sounds auditioned in the window are %s lines with a /play's arguments.\n"
        "# What the engine did: %s lines (message, engine frame of the block that\n"
        "# admitted it), %s lines (from frame, blocks at anchor + frames / rate), %s.\n",
        SET_MARK, h->file_name, k[SET_VERSION], h->version, k[SET_STARTED], h->started,
        k[SET_RATE], h->rate, k[SET_CHANNELS], h->channels, k[SET_GAIN_DB], db, k[SET_OUTPUT_GAIN],
        (double)h->output_gain, k[SET_COMPRESSOR], h->compressor ? "on" : "off",
        k[SET_SHAPE_COMPENSATION], h->shape_compensation ? "on" : "off", k[SET_SAMPLES],
        h->samples, k[SET_POLYPHONY], h->polyphony, k[SET_POOL], h->pool, k[SET_BLOCK], h->block,
        k[SET_LIMITER], h->limiter ? "on" : "off", k[SET_BEGAN],
        h->with_engine ? SET_BEGAN_WITH_ENGINE : SET_BEGAN_AFTER_START, SET_GAIN_ADDRESS, SET_SILENCE_ADDRESS,
        SET_AUDITION_ADDRESS, SET_ADMIT_ADDRESS, SET_CLOCK_ADDRESS, SET_BUS_ADDRESS);
    // Success means only that the stream took the text; what it still buffers can fail later, when
    // it is flushed.
    return n >= 0 ? 1 : 0;
}

// Starts a message's line in the buffer left from the previous one, whose memory is kept. types
// needs no terminator, as count bounds it; with none, nothing follows the address. Returns 1, or
// -1 when the line could not be extended.
int setfile_line_start(SetLine *line, uint32_t sec, uint32_t frac, const char *address,
                       const char *types, uint32_t count) {
    line->length = 0;
    if (!append(line, "%08x.%08x %s", sec, frac, address)) return -1;
    if (count > 0 && (!append(line, " ") || !append_bytes(line, (const uint8_t *)types, count)))
        return -1;
    return 1;
}

// Appends one argument with a blank before it. p holds the value in the machine's byte order, at
// any alignment; size counts only for strings, symbols and blobs. Returns 1 when written, 0 when
// the format cannot hold the value, and -1 when appending failed. On 0 nothing of this value was
// added, but the arguments before it are still in the line.
int setfile_line_value(SetLine *line, char type, const uint8_t *p, uint32_t size) {
    bool ok = true;
    switch (type) {
    case LO_INT32: {
        int32_t v;
        memcpy(&v, p, 4);
        ok = append(line, " %d", v);
        break;
    }
    case LO_FLOAT: {
        float v;
        memcpy(&v, p, 4);
        // Nine digits give back the very float.
        ok = append(line, " %.9g", (double)v);
        break;
    }
    case LO_CHAR: {
        int32_t v;
        memcpy(&v, p, 4);
        // A char argument travels as a 32-bit integer, of which the low byte is the character. A
        // line break would split the line in two, so it is refused.
        const char c = (char)v;
        if (c == '\n' || c == '\r') return 0;
        ok = append(line, " '%c'", c);
        break;
    }
    case LO_MIDI: ok = append(line, " MIDI [0x%02x 0x%02x 0x%02x 0x%02x]", p[0], p[1], p[2], p[3]); break;
    case LO_INT64: {
        int64_t v;
        memcpy(&v, p, 8);
        ok = append(line, " %lld", (long long)v);
        break;
    }
    case LO_DOUBLE: {
        double v;
        memcpy(&v, p, 8);
        // Seventeen digits are enough to read back the very same double.
        ok = append(line, " %.17g", v);
        break;
    }
    // The seconds come first in memory, then the fraction, each in eight hexadecimal digits as
    // setfile_is_time_tag demands.
    case LO_TIMETAG: ok = append(line, " %08x.%08x", read_u32(p), read_u32(p + 4)); break;
    case LO_STRING:
    case LO_SYMBOL: {
        if (!text_fits(type, p, size)) return 0;
        const char quote = type == LO_STRING ? '"' : '\'';
        // The text goes through append_bytes, since its length is given by size and not by a
        // terminator. The chain stops at the first append that fails.
        ok = append(line, " %c", quote) && append_bytes(line, p, size) && append(line, "%c", quote);
        break;
    }
    case LO_BLOB:
        // The length comes first, then each byte: the three bytes 1, 2 and 255 become [3b 01 02
        // ff].
        ok = append(line, " [%ub", size);
        for (uint32_t k = 0; ok && k < size; k++) ok = append(line, " %02x", p[k]);
        ok = ok && append(line, "]");
        break;
    case LO_TRUE: ok = append(line, " #T"); break;
    case LO_FALSE: ok = append(line, " #F"); break;
    case LO_NIL: ok = append(line, " Nil"); break;
    case LO_INFINITUM: ok = append(line, " Infinitum"); break;
    default: return 0;
    }
    return ok ? 1 : -1;
}

int setfile_line_end(SetLine *line) { return append(line, "\n") ? 1 : -1; }

// Emptying the whole struct after the free leaves a line that can be started again, or freed twice
// without harm.
void setfile_line_free(SetLine *line) {
    free(line->text);
    *line = {};
}

// Like the other functions here that fill a caller's buffer, it returns what snprintf does: the
// length the whole line needs, so a result of size or more means the line was cut short.
int setfile_gain_line(char *line, size_t size, double time, float factor) {
    uint32_t sec, frac;
    time_tag_of(time, &sec, &frac);
    char db[16];
    db_text(db, sizeof db, factor);
    // The two floats are the factor and its dB. The factor is the exact value; the dB is rounded
    // to two decimals.
    return snprintf(line, size, "%08x.%08x %s ff %.9g %s\n", sec, frac, SET_GAIN_ADDRESS,
                    (double)factor, db);
}

int setfile_silence_line(char *line, size_t size, double time) {
    uint32_t sec, frac;
    time_tag_of(time, &sec, &frac);
    // With no arguments there are no type letters either, the same form setfile_line_start gives a
    // message without any.
    return snprintf(line, size, "%08x.%08x %s\n", sec, frac, SET_SILENCE_ADDRESS);
}

// The engine's notes stand on its grid of frames, not in time: their time
// tag is "immediately".
int setfile_admit_line(char *line, size_t size, uint64_t message, int64_t frame) {
    // setfile_address reads this tag as time 0, so the position has to come from the frame among
    // the arguments.
    return snprintf(line, size, "00000000.00000001 %s hh %llu %lld\n", SET_ADMIT_ADDRESS,
                    (unsigned long long)message, (long long)frame);
}

int setfile_clock_line(char *line, size_t size, int64_t frame, double anchor, double offset) {
    // Both doubles have seventeen digits, so that block times computed from the anchor come out
    // the same as those of the recording.
    return snprintf(line, size, "00000000.00000001 %s hdd %lld %.17g %.17g\n", SET_CLOCK_ADDRESS,
                    (long long)frame, anchor, offset);
}

int setfile_bus_line(char *line, size_t size, int64_t frame, int32_t block_frames, float compressor,
                     float gain) {
    return snprintf(line, size, "00000000.00000001 %s hiff %lld %d %.9g %.9g\n", SET_BUS_ADDRESS,
                    (long long)frame, block_frames, (double)compressor, (double)gain);
}

// Looks for the very words setfile_lost_line writes for SET_LOSS_TEXT, so the two texts must be
// changed together. The other losses say "/play messages" and do not match.
int setfile_is_text_loss(std::string_view comment) {
    return comment.find("/play message whose text this format cannot hold") != std::string_view::npos;
}

// Messages lost to the full queue, to the kernel or to their text share one key, while lost
// controls have their own. For SET_LOSS_TEXT count is not used: such a line stands for one
// message.
int setfile_lost_line(char *line, size_t size, SetLoss why, uint64_t count) {
    switch (why) {
    case SET_LOSS_QUEUE_FULL:
        return snprintf(line, size, "# %s: %llu /play messages here: the recording queue was full\n",
                        SET_KEY_NAMES[SET_LOST], (unsigned long long)count);
    case SET_LOSS_TEXT:
        return snprintf(line, size,
                        "# %s: 1 /play message whose text this format cannot hold (a line break, "
                        "a quote before a blank, or a blank in a symbol)\n",
                        SET_KEY_NAMES[SET_LOST]);
    case SET_LOSS_CONTROLS:
        return snprintf(line, size,
                        "# %s: %llu Gain dB changes or Silence all presses here: the recording "
                        "queue was full\n",
                        SET_KEY_NAMES[SET_LOST_CONTROLS], (unsigned long long)count);
    case SET_LOSS_KERNEL:
        return snprintf(line, size,
                        "# %s: %llu /play messages here: dropped by the kernel before Vorn read them "
                        "(its receive buffer was full)\n",
                        SET_KEY_NAMES[SET_LOST], (unsigned long long)count);
    }
    // Reached only by a value outside the cases above; line is then left untouched.
    return 0;
}

int setfile_sample_line(char *line, size_t size, const SetSample *sample) {
    const int64_t ns = sample->modified_ns;
    // Rounds down, also below zero, so that the nanoseconds left over are always 0 to 999999999.
    // For -1500000000 this gives -2, and the line says -2.500000000, meaning -2 s plus half a
    // second.
    const int64_t whole = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    // The path comes last because it may contain blanks; its length is passed along because a view
    // need not be terminated.
    return snprintf(line, size, "# %s: %lld %lld.%09lld %016llx %.*s\n", SET_KEY_NAMES[SET_SAMPLE],
                    (long long)sample->size, (long long)whole, (long long)(ns - whole * 1000000000),
                    (unsigned long long)sample->hash, (int)sample->path.size(), sample->path.data());
}

// Reads the value part of a sample line, as setfile_comment_key returns it. *out is filled only
// after every check has passed, and its path is a view into value.
int setfile_read_sample(std::string_view value, SetSample *out) {
    SetCursor c{value, 0};
    const std::string_view size = setfile_word(&c), time = setfile_word(&c), hash = setfile_word(&c);
    int64_t bytes = 0, seconds = 0, nanos = 0;
    const size_t dot = time.find('.');
    // The fraction must have exactly nine digits, since it is read as a count of nanoseconds: ".5"
    // would otherwise mean 5 ns. The limits on the seconds keep the multiplication by 1000000000,
    // with the nanoseconds added, within 64 bits.
    if (!setfile_read_int64(size, &bytes) || bytes < 0 || dot == std::string_view::npos ||
        time.size() - dot - 1 != 9 || !setfile_read_int64(time.substr(0, dot), &seconds) ||
        !setfile_read_int64(time.substr(dot + 1), &nanos) || nanos < 0 || hash.size() != 16 ||
        seconds > INT64_MAX / 1000000000 - 1 || seconds < INT64_MIN / 1000000000 + 1)
        return 0;
    uint64_t h = 0;
    const std::from_chars_result r = std::from_chars(hash.data(), hash.data() + hash.size(), h, 16);
    // Stopping before the sixteenth character means one of them was not a hexadecimal digit.
    if (r.ec != std::errc() || r.ptr != hash.data() + hash.size()) return 0;
    while (c.pos < value.size() && value[c.pos] == ' ') c.pos++;
    if (c.pos == value.size()) return 0;
    out->path = value.substr(c.pos);
    out->size = bytes;
    out->modified_ns = seconds * 1000000000 + nanos;
    out->hash = h;
    return 1;
}

// --- Reading ----------------------------------------------------------------

std::string_view setfile_word(SetCursor *c) {
    // Only the space character separates words. At the end of the line the result is empty, which
    // the number readers and the comparisons with a fixed word then refuse.
    skip_blanks(c);
    const size_t start = c->pos;
    while (c->pos < c->line.size() && c->line[c->pos] != ' ') c->pos++;
    return c->line.substr(start, c->pos - start);
}

int setfile_at_end(SetCursor *c) {
    skip_blanks(c);
    return c->pos == c->line.size();
}

int setfile_is_time_tag(std::string_view word) {
    // Eight digits, a dot and eight digits make 17 characters.
    if (word.size() != 17 || word[8] != '.') return 0;
    for (size_t i = 0; i < word.size(); i++)
        if (i != 8 && !isxdigit((unsigned char)word[i])) return 0;
    return 1;
}

// The word must have passed setfile_is_time_tag, since 17 characters are read without a check.
// 83aa7e81.80000000 gives 1.5; a seconds part of 0, as in "immediately", gives 0.
double setfile_time_tag_seconds(std::string_view word) {
    uint32_t sec = 0, frac = 0;
    std::from_chars(word.data(), word.data() + 8, sec, 16);
    std::from_chars(word.data() + 9, word.data() + 17, frac, 16);
    if (sec == 0) return 0;
    return (double)sec - NTP_UNIX_OFFSET + (double)frac / 4294967296.0;
}

// The time tag is optional: a line that begins with its address gives time 0. The cursor is left
// before the type letters.
std::string_view setfile_address(SetCursor *c, double *time) {
    std::string_view word = setfile_word(c);
    *time = 0;
    if (setfile_is_time_tag(word)) {
        *time = setfile_time_tag_seconds(word);
        word = setfile_word(c);
    }
    return word;
}

// Reads what setfile_line_value writes for the same type. Integers, characters and time tags land
// in whole, floats and doubles in number, and strings, symbols, blobs and MIDI in text. The cursor
// may have moved even when 0 is returned, so the rest of the line cannot be read after a failure.
int setfile_read_value(SetCursor *c, char type, SetValue *v) {
    v->type = type;
    v->is_number = type == LO_INT32 || type == LO_INT64 || type == LO_FLOAT || type == LO_DOUBLE;
    v->whole = 0;
    v->number = 0;
    v->text = {};
    switch (type) {
    case LO_INT32:
    case LO_INT64: return setfile_read_int64(setfile_word(c), &v->whole);
    case LO_FLOAT:
    case LO_DOUBLE: return setfile_read_double(setfile_word(c), &v->number);
    case LO_STRING: return next_text(c, &v->text) ? 1 : 0;
    case LO_SYMBOL: {
        // oscdump 0.31 prints a symbol as a quote and the text, with no
        // closing quote (later versions close it), so a symbol ends at a blank.
        std::string_view w = setfile_word(c);
        if (w.empty() || w[0] != '\'') return 0;
        w.remove_prefix(1);
        // Both 'abc' and 'abc without its last quote give abc.
        if (!w.empty() && w.back() == '\'') w.remove_suffix(1);
        v->text = w;
        return 1;
    }
    case LO_CHAR: {
        skip_blanks(c);
        const std::string_view s = c->line;
        // Read by position and not as a word, because the character itself may be a blank or a
        // quote: ' ' and ''' are both valid.
        if (c->pos + 3 > s.size() || s[c->pos] != '\'' || s[c->pos + 2] != '\'') return 0;
        // Through unsigned char, so that a byte above 127 gives 128 to 255 and not a negative
        // number.
        v->whole = (unsigned char)s[c->pos + 1];
        c->pos += 3;
        return 1;
    }
    case LO_TRUE: return setfile_word(c) == "#T";
    case LO_FALSE: return setfile_word(c) == "#F";
    case LO_NIL: return setfile_word(c) == "Nil";
    case LO_INFINITUM: return setfile_word(c) == "Infinitum";
    case LO_TIMETAG: {
        const std::string_view w = setfile_word(c);
        if (!setfile_is_time_tag(w)) return 0;
        uint32_t sec = 0, frac = 0;
        std::from_chars(w.data(), w.data() + 8, sec, 16);
        std::from_chars(w.data() + 9, w.data() + 17, frac, 16);
        // The seconds fill the upper 32 bits and the fraction the lower, the layout of a 64-bit
        // NTP time.
        v->whole = (int64_t)((uint64_t)sec << 32 | frac);
        return 1;
    }
    // The bytes are not decoded: text holds what stands between the brackets, such as 3b 01 02 ff.
    case LO_BLOB: return next_bracketed(c, "", &v->text) ? 1 : 0;
    case LO_MIDI: return next_bracketed(c, "MIDI", &v->text) ? 1 : 0;
    default: return 0;
    }
}

// Leading white space is refused first, because strtof would skip it where from_chars does not.
// "1e40" is beyond a float and refused, while "inf" spelled out is taken, and so is a value too
// small for a normal float.
int setfile_read_float(std::string_view text, float *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return 0;
    if (from_chars_whole(text, out)) return 1;
    float v;
    if (!parse_via_c(text, &v, [](const char *z, char **end) { return strtof(z, end); })) return 0;
    // An overflow to infinity is a typo, not a request for infinity.
    if (errno == ERANGE && std::isinf(v)) return 0;
    *out = v;
    return 1;
}

// A leading plus, as in "+1.5", is not taken by from_chars and is read by strtod instead.
int setfile_read_double(std::string_view text, double *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return 0;
    if (from_chars_whole(text, out)) return 1;
    return parse_via_c(text, out, [](const char *z, char **end) { return strtod(z, end); }) ? 1 : 0;
}

int setfile_read_int64(std::string_view text, int64_t *out) {
    if (text.empty() || isspace((unsigned char)text[0])) return 0;
    if (from_chars_whole(text, out)) return 1;
    int64_t v;
    if (!parse_via_c(text, &v, [](const char *z, char **end) { return (int64_t)strtoll(z, end, 10); }))
        return 0;
    // strtoll returns the nearest limit on overflow, so without this test 9223372036854775808
    // would be read as 9223372036854775807.
    if (errno == ERANGE) return 0;
    *out = v;
    return 1;
}

// Read in 64 bits first, so that 2147483648 is refused instead of wrapping to a negative number.
int setfile_read_int32(std::string_view text, int32_t *out) {
    int64_t v;
    if (!setfile_read_int64(text, &v) || v < INT32_MIN || v > INT32_MAX) return 0;
    *out = (int32_t)v;
    return 1;
}

int setfile_is_mark(std::string_view comment) {
    const std::string_view mark = SET_MARK;
    // Only the beginning has to match, as the header's first line goes on after the mark. A
    // comment shorter than the mark compares unequal.
    return trim(comment).substr(0, mark.size()) == mark;
}

// Splits a comment such as "# rate: 48000" into SET_RATE and "48000". *value is set only when a
// key is returned, and is a view into comment.
SetKey setfile_comment_key(std::string_view comment, std::string_view *value) {
    std::string_view text = trim(comment);
    if (text.empty() || text[0] != '#') return SET_NO_KEY;
    text = trim(text.substr(1));
    // The first colon divides name and value, so a value may contain colons itself, as that of "#
    // lost: 3 /play messages here: ..." does.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return SET_NO_KEY;
    const std::string_view name = trim(text.substr(0, colon));
    for (int k = 0; k < SET_NO_KEY; k++) {
        // The whole name must be equal, which keeps "sample" apart from "samples" and "lost" from
        // "lost controls".
        if (name == SET_KEY_NAMES[k]) {
            *value = trim(text.substr(colon + 1));
            return (SetKey)k;
        }
    }
    return SET_NO_KEY;
}
