// Tests of the set file's format (record/setfile.cpp): every kind of line
// written by its writer reads back through its reader, and through
// vorn-render's score reader, to the very values, bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "record/record.h"
#include "render/score.h"

namespace {

// One value to write: its type tag and its bytes as liblo holds them.
struct Value {
    // The tag picks the format and the bytes are handed to the writer as they are. They stay empty
    // for T, F, N and I, which carry no payload.
    char type;
    std::vector<uint8_t> bytes;
};

// The payload is as wide as T, so the argument's type has to match the tag: an int32_t for 'i', an
// int64_t for 'h'. A bare char given for 'c' would make one byte instead of four.
template <typename T> Value number(char type, T v) {
    Value value{type, std::vector<uint8_t>(sizeof v)};
    memcpy(value.bytes.data(), &v, sizeof v);
    return value;
}
// The bytes hold no terminating zero; the length alone bounds the text. A zero byte inside
// survives only if the caller builds the string with an explicit length, as the blob values do.
Value text(char type, const std::string &t) { return {type, std::vector<uint8_t>(t.begin(), t.end())}; }
// Seconds go in the first four bytes and the fraction, in units of 2^-32 s, in the last four, both
// in host byte order.
Value time_tag(uint32_t sec, uint32_t frac) {
    Value v{'t', std::vector<uint8_t>(8)};
    memcpy(v.bytes.data(), &sec, 4);
    memcpy(v.bytes.data() + 4, &frac, 4);
    return v;
}

// Comparing bits instead of values lets a NaN equal itself and keeps -0.0 apart from 0.0, which ==
// would do the other way round. T may have at most eight bytes; for a float the unused bytes of b
// stay zero, so two floats compare fairly.
template <typename T> uint64_t bits(T v) {
    uint64_t b = 0;
    memcpy(&b, &v, sizeof v);
    return b;
}

// The line for values at time tag (sec, frac), without its line break; ""
// when the writer refused a value.
std::string write_line(uint32_t sec, uint32_t frac, const char *address, const std::vector<Value> &values) {
    std::string types;
    for (const Value &v : values) types += v.type;
    SetLine line = {};
    std::string out;
    EXPECT_EQ(setfile_line_start(&line, sec, frac, address, types.data(), (uint32_t)types.size()), 1);
    bool fits = true;
    for (const Value &v : values) {
        // 1 means the value was written and 0 that it was refused; a negative result fails the
        // test. The loop goes on after a refusal, so one refused value leaves the whole result
        // empty even when later ones fit.
        const int got = setfile_line_value(&line, v.type, v.bytes.data(), (uint32_t)v.bytes.size());
        EXPECT_GE(got, 0);
        if (got != 1) fits = false;
    }
    // The line is ended even after a refusal, and that must still succeed.
    EXPECT_EQ(setfile_line_end(&line), 1);
    if (fits) {
        // The text is copied by its length and before setfile_line_free, as it belongs to the
        // line.
        out.assign(line.text, line.length);
        EXPECT_EQ(out.back(), '\n');
        out.pop_back();
    }
    setfile_line_free(&line);
    return out;
}

// Both zeros, both infinities and NaNs of both signs are here because a plain value comparison
// would miss a lost sign. The score test also walks this table by index, so a change of its length
// or order changes which float lands at which position there.
const float FLOATS[] = {0.0f,
                        -0.0f,
                        std::numeric_limits<float>::denorm_min(),
                        -std::numeric_limits<float>::denorm_min(),
                        FLT_MIN / 2 * 1.5f,  // a denormal with many digits
                        FLT_MIN,
                        FLT_MAX,
                        -FLT_MAX,
                        INFINITY,
                        -INFINITY,
                        std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::quiet_NaN(),
                        0.1f,
                        1.0f / 3.0f,
                        2.0142808f,
                        10.0000105f,  // eight digits would read back as its neighbour
                        16777216.0f};
// The last one is the double right after 0.5625, one step of 2^-53 above it; fewer than 17
// significant digits can read back as 0.5625 itself.
const double DOUBLES[] = {-0.0,
                          std::numeric_limits<double>::denorm_min(),
                          DBL_MAX,
                          -INFINITY,
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN(),
                          0.1,
                          0.56250000000000011};
// At 5000 characters this alone makes the line far longer than all the short texts together.
const std::string LONG_TEXT(5000, 'k');
// The score test takes entries 1 to 4 by index for its four messages, so new strings belong at the
// end.
const char *const STRINGS[] = {"", "bd kit", " blank around ", "q\"u\"", "ends with a quote\"",
                               "it's", "\xc3\xa9t\xc3\xa9", "#not a comment"};
const char *const SYMBOLS[] = {"", "sym", "a'b", "'", "trailing'"};

// A message of every type the writer knows, the odd values among them.
std::vector<Value> every_value() {
    std::vector<Value> values;
    for (int32_t v : {INT32_MIN, -1, 0, INT32_MAX}) values.push_back(number('i', v));
    // 5000000000 does not fit in 32 bits, so a reader or writer that narrows to int32 shows up
    // even away from the extremes.
    for (int64_t v : {INT64_MIN, (int64_t)5000000000, INT64_MAX}) values.push_back(number('h', v));
    for (float v : FLOATS) values.push_back(number('f', v));
    for (double v : DOUBLES) values.push_back(number('d', v));
    for (const char *t : STRINGS) values.push_back(text('s', t));
    values.push_back(text('s', LONG_TEXT));
    for (const char *t : SYMBOLS) values.push_back(text('S', t));
    // The loop variable is an int32_t so that each character is stored in four bytes.
    for (int32_t c : {'x', ' ', '\'', '"'}) values.push_back(number('c', c));
    values.push_back(time_tag(0, 1));
    values.push_back(time_tag(0xeed37942u, 0xac007570u));
    values.push_back(time_tag(0xffffffffu, 0xffffffffu));
    // The explicit length of 3 is needed: the first byte is zero, and a plain C string would end
    // there and give an empty blob.
    values.push_back(text('b', std::string("\x00\xff\x7f", 3)));
    values.push_back(text('b', ""));
    values.push_back(number('m', (uint32_t)0x00407f90u));  // 90 7f 40 00 in memory
    for (char t : {'T', 'F', 'N', 'I'}) values.push_back({t, {}});
    values.push_back(number('i', 7));  // a value after all of them still reads
    return values;
}

TEST(SetFileLines, EveryValueReadsBackToTheBit) {
    const std::vector<Value> values = every_value();
    // The fraction 0x80000000 is half of 2^32, so the tag stands for half past its second.
    const std::string line = write_line(0xeed37942u, 0x80000000u, "/play", values);
    ASSERT_FALSE(line.empty());

    // The cursor only moves forward, so the calls must follow the order of the line: the address
    // with its time, the word of type tags, then each value by its own tag.
    SetCursor c{line, 0};
    double time = 0;
    EXPECT_EQ(setfile_address(&c, &time), "/play");
    // Time tags count from 1900 and the reader's times from 1970, 2208988800 seconds later. Here
    // 0xeed37942 is 4006836546, which gives 1797847746.5, a value a double holds exactly, so the
    // bits can be compared.
    EXPECT_EQ(bits(time), bits((double)0xeed37942u - 2208988800.0 + 0.5));
    std::string types;
    for (const Value &v : values) types += v.type;
    EXPECT_EQ(setfile_word(&c), types);
    for (size_t k = 0; k < values.size(); k++) {
        const Value &sent = values[k];
        SCOPED_TRACE(std::to_string(k) + " " + sent.type);
        SetValue got;
        // This has to stop the test on failure, because after a failed read the cursor no longer
        // stands at the start of the next value. The message shows the next 40 characters from
        // where it stopped.
        ASSERT_EQ(setfile_read_value(&c, sent.type, &got), 1) << line.substr(c.pos, 40);
        EXPECT_EQ(got.type, sent.type);
        switch (sent.type) {
        case 'i': {
            int32_t v;
            memcpy(&v, sent.bytes.data(), 4);
            EXPECT_EQ(got.whole, v);
            break;
        }
        case 'h': {
            int64_t v;
            memcpy(&v, sent.bytes.data(), 8);
            EXPECT_EQ(got.whole, v);
            break;
        }
        case 'f': {
            float v;
            memcpy(&v, sent.bytes.data(), 4);
            // The reader keeps a float in a double, which holds any float exactly, so narrowing it
            // again must give back the very bits that were sent.
            EXPECT_EQ(bits((float)got.number), bits(v)) << got.number;
            break;
        }
        case 'd': {
            double v;
            memcpy(&v, sent.bytes.data(), 8);
            EXPECT_EQ(bits(got.number), bits(v)) << got.number;
            break;
        }
        case 's':
        case 'S': EXPECT_EQ(got.text, std::string(sent.bytes.begin(), sent.bytes.end())); break;
        // Only the first of the four bytes is compared, which on a little-endian machine is the
        // character itself.
        case 'c': EXPECT_EQ(got.whole, sent.bytes[0]); break;
        case 't': {
            uint32_t sec, frac;
            memcpy(&sec, sent.bytes.data(), 4);
            memcpy(&frac, sent.bytes.data() + 4, 4);
            // The seconds take the upper 32 bits. Both sides are compared unsigned, since the
            // all-ones tag would be -1 as a signed number.
            EXPECT_EQ((uint64_t)got.whole, (uint64_t)sec << 32 | frac);
            break;
        }
        // For blobs, MIDI and the types without a payload only the tag and a successful read are
        // checked here; the next test looks at what blobs and MIDI contain.
        default: break;
        }
    }
    // Nothing may be left over, or the writer put out more than the type word announces.
    EXPECT_EQ(setfile_at_end(&c), 1);
}

// Blobs and MIDI are never read from a /play; what stands between their
// brackets is as liblo's printer would show it.
TEST(SetFileLines, BlobsAndMidiKeepTheirBrackets) {
    struct Case { Value value; const char *inside; };
    const Case cases[] = {
        {text('b', std::string("\x00\xff\x7f", 3)), "3b 00 ff 7f"},
        {text('b', ""), "0b"},
        {number('m', (uint32_t)0x00407f90u), "0x90 0x7f 0x40 0x00"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.inside);
        // The 5 behind the bracketed value shows that the reader stops right after the closing
        // bracket, even for an empty blob.
        const std::string line = write_line(0, 1, "/x", {k.value, number('i', 5)});
        SetCursor c{line, 0};
        double time;
        EXPECT_EQ(setfile_address(&c, &time), "/x");
        EXPECT_EQ(time, 0);  // "immediately"
        setfile_word(&c);
        SetValue got;
        ASSERT_EQ(setfile_read_value(&c, k.value.type, &got), 1);
        EXPECT_EQ(got.text, k.inside);
        ASSERT_EQ(setfile_read_value(&c, 'i', &got), 1);
        EXPECT_EQ(got.whole, 5);
    }
}

// What could not be read back is not written at all.
TEST(SetFileLines, TextsThatCannotBeReadBackAreRefused) {
    // A line break would cut the line in two, and a quote followed by a blank cannot be told from
    // the one that closes the text. The last value has the tag 'r', which is not among the types
    // in every_value. The characters are cast to int32_t to get their four bytes.
    const Value refused[] = {text('s', "two\nlines"), text('s', "cr\r"), text('s', "quote\" blank"),
                             text('S', "a blank"), text('S', "line\n"), number('c', (int32_t)'\n'),
                             number('c', (int32_t)'\r'), {'r', {0, 0, 0, 0}}};
    for (const Value &v : refused) {
        SCOPED_TRACE(std::string(v.bytes.begin(), v.bytes.end()) + " " + v.type);
        SetLine line = {};
        ASSERT_EQ(setfile_line_start(&line, 0, 1, "/play", &v.type, 1), 1);
        // A refusal has to be 0, not a negative result, which write_line treats as a failure.
        EXPECT_EQ(setfile_line_value(&line, v.type, v.bytes.data(), (uint32_t)v.bytes.size()), 0);
        // The line is freed without having been ended, so setfile_line_free must cope with a line
        // that was only started.
        setfile_line_free(&line);
    }
    // A quote that ends the text, or one before another character, reads back.
    EXPECT_FALSE(write_line(0, 1, "/play", {text('s', "a\""), text('s', "\"\"x")}).empty());
}

// The header names every setting; the reader gives each back by its key.
TEST(SetFileHeader, EverySettingReadsBack) {
    // Two gains lie above 1 and three do not. The comparisons with 1 below use this to flip each
    // switch and to run the sizes at both a large and a small value.
    const float gains[] = {2.0142808f, 0.0f, 1600.0f, std::numeric_limits<float>::denorm_min(), 0.1f};
    for (float gain : gains) {
        SCOPED_TRACE(gain);
        SetHeader h = {};
        h.file_name = "vorn-set-1.txt";
        h.version = "9.8.7";
        h.started = "2031-01-02 03:04:05.678 +0100";
        h.rate = 384000;
        h.channels = 16;
        h.output_gain = gain;
        h.compressor = gain > 1;
        h.shape_compensation = gain <= 1;
        // The path holds a blank, a colon and a '#', so a reader that splits at the last colon or
        // stops at a '#' would cut it short.
        h.samples = "/home/a b/kit: live #2/";
        h.polyphony = gain > 1 ? 16384 : 1;
        h.pool = gain > 1 ? 16384 : 512;
        h.block = gain > 1 ? 64 : 2048;
        h.limiter = gain > 1;
        char *buffer = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buffer, &size);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(setfile_write_header(f, &h), 1);
        // A memory stream's buffer and size are settled only once it is flushed or closed, so the
        // text is taken after this. The buffer then belongs to the caller and is released with
        // free.
        fclose(f);
        const std::string text(buffer, size);
        free(buffer);

        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            // The last line needs its line break too. Stopping here also keeps the loop finite:
            // npos + 1 wraps to 0 and would start over from the beginning.
            ASSERT_NE(end, std::string::npos);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(setfile_is_mark(lines[0]), 1);
        // These are views and own no text, so lines must stay unchanged for as long as found is in
        // use.
        std::string_view found[SET_NO_KEY];
        bool seen[SET_NO_KEY] = {};
        for (size_t k = 1; k < lines.size(); k++) {
            EXPECT_EQ(setfile_is_mark(lines[k]), 0) << lines[k];
            EXPECT_EQ(lines[k][0], '#') << lines[k];
            std::string_view value;
            const SetKey key = setfile_comment_key(lines[k], &value);
            // A comment without a known key is allowed in the header; a known key may come only
            // once.
            if (key == SET_NO_KEY) continue;
            EXPECT_FALSE(seen[key]) << lines[k];
            seen[key] = true;
            found[key] = value;
        }
        // The keys before SET_LOST are the ones the header must write. A new key put before it in
        // the enum has to be written by setfile_write_header as well, or this fails.
        for (int k = 0; k < SET_LOST; k++) EXPECT_TRUE(seen[k]) << SET_KEY_NAMES[k];
        EXPECT_EQ(found[SET_VERSION], h.version);
        EXPECT_EQ(found[SET_STARTED], h.started);
        EXPECT_EQ(found[SET_SAMPLES], h.samples);
        int32_t rate = 0, channels = 0;
        EXPECT_EQ(setfile_read_int32(found[SET_RATE], &rate), 1);
        EXPECT_EQ(rate, h.rate);
        EXPECT_EQ(setfile_read_int32(found[SET_CHANNELS], &channels), 1);
        EXPECT_EQ(channels, h.channels);
        // Starting at -1 keeps the case of gain 0 honest: a read that left the variable alone
        // would not pass as 0.
        float factor = -1;
        EXPECT_EQ(setfile_read_float(found[SET_OUTPUT_GAIN], &factor), 1);
        EXPECT_EQ(bits(factor), bits(gain));
        double db = 0;
        EXPECT_EQ(setfile_read_double(found[SET_GAIN_DB], &db), 1);
        // The level is relative to a factor of 16: 1600 gives 40 dB and 2.0142808 about -18 dB.
        // Zero has no logarithm and is written as -100. That is not a floor, as the smallest
        // denormal gives about -921 dB.
        EXPECT_NEAR(db, gain > 0 ? 20 * std::log10(gain / 16.0) : -100, 0.005);
        EXPECT_EQ(found[SET_COMPRESSOR], h.compressor ? "on" : "off");
        EXPECT_EQ(found[SET_SHAPE_COMPENSATION], h.shape_compensation ? "on" : "off");
        int32_t voices = 0, pool = 0, block = 0;
        EXPECT_EQ(setfile_read_int32(found[SET_POLYPHONY], &voices), 1);
        EXPECT_EQ(voices, h.polyphony);
        EXPECT_EQ(setfile_read_int32(found[SET_POOL], &pool), 1);
        EXPECT_EQ(pool, h.pool);
        EXPECT_EQ(setfile_read_int32(found[SET_BLOCK], &block), 1);
        EXPECT_EQ(block, h.block);
        EXPECT_EQ(found[SET_LIMITER], h.limiter ? "on" : "off");
    }
}

// Controls carry their time in the time tag column, to its 2^-32 s step, and
// a gain its factor to the bit.
TEST(SetFileControls, TimesAndFactorsReadBack) {
    struct Case { double time; float factor; };
    // The last time falls in second 0xffffffff, the highest a tag can hold, and 1.5 lies just
    // after 1970. The third of a second is the one time off the tag's grid.
    const Case cases[] = {{1700000000.5, 2.0142808f}, {1700000000.25, 0.0f},
                          {1700000000.0 + 1.0 / 3, 1600.0f}, {1.5, 1e-30f},
                          {4294967295.0 - 2208988800.0 + 0.75, FLT_MAX}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.time);
        char line[128];
        // Each case first writes a gain line and then a silence line into the same buffer.
        for (int silence = 0; silence < 2; silence++) {
            const int n = silence ? setfile_silence_line(line, sizeof line, k.time)
                                  : setfile_gain_line(line, sizeof line, k.time, k.factor);
            ASSERT_GT(n, 0);
            ASSERT_EQ(line[n - 1], '\n');
            SetCursor c{std::string_view(line, (size_t)n - 1), 0};
            double time = 0;
            EXPECT_EQ(setfile_address(&c, &time), silence ? SET_SILENCE_ADDRESS : SET_GAIN_ADDRESS);
            // Rounding to the tag costs at most half a step, 2^-33 s. The second term allows for
            // the double itself, whose neighbours near 1700000000 lie 2^-22 s apart, far more than
            // the tag's step.
            EXPECT_NEAR(time, k.time, std::ldexp(1.0, -33) + k.time * DBL_EPSILON);
            // Times on the tag's grid come back to the bit.
            if (k.time * 4 == std::floor(k.time * 4)) {
                // Quarters of a second are exact both in a double and in a tag, where .25 is
                // 0x40000000, so no tolerance is needed for them.
                EXPECT_EQ(bits(time), bits(k.time));
            }
            if (silence) {
                EXPECT_EQ(setfile_at_end(&c), 1);
                continue;
            }
            // The factor comes first and its level in dB second. Only the factor is exact; the
            // level is rounded.
            EXPECT_EQ(setfile_word(&c), "ff");
            SetValue factor, db;
            ASSERT_EQ(setfile_read_value(&c, 'f', &factor), 1);
            ASSERT_EQ(setfile_read_value(&c, 'f', &db), 1);
            EXPECT_EQ(bits((float)factor.number), bits(k.factor));
            EXPECT_NEAR(db.number, k.factor > 0 ? 20 * std::log10(k.factor / 16.0) : -100, 0.005);
            EXPECT_EQ(setfile_at_end(&c), 1);
        }
    }
}

TEST(SetFileControls, LostNotesGiveTheirCountsUnderTheirKeys) {
    struct Case { SetLoss why; uint64_t count; SetKey key; };
    // The first count does not fit in 32 bits. Lost controls have a key of their own, while the
    // other three reasons share SET_LOST.
    const Case cases[] = {{SET_LOSS_QUEUE_FULL, 12345678901ull, SET_LOST},
                          {SET_LOSS_TEXT, 1, SET_LOST},
                          {SET_LOSS_CONTROLS, 3, SET_LOST_CONTROLS},
                          {SET_LOSS_KERNEL, 973, SET_LOST}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.count);
        char line[256];
        const int n = setfile_lost_line(line, sizeof line, k.why, k.count);
        ASSERT_GT(n, 0);
        ASSERT_EQ(line[n - 1], '\n');
        std::string_view value;
        EXPECT_EQ(setfile_comment_key(std::string_view(line, (size_t)n - 1), &value), k.key);
        // The blank after the digits matters: without it a count of 1 would also match a line that
        // says 12.
        const std::string count = std::to_string(k.count) + " ";
        EXPECT_EQ(value.substr(0, count.size()), count);
    }
}

// A sample note reads back to its very path, size, time and hash, through
// the set file's reader and through vorn-render's score reader; what is not
// a note is refused.
TEST(SetFileSamples, SampleNotesReadBack) {
    // The times cover both sides of 1970. For -1 ns the seconds cut towards zero are 0, so the
    // sign is easily lost. The first hash starts with a zero digit, which must be kept to fill its
    // sixteen digits.
    const SetSample cases[] = {
        {"bd/kick.wav", 26504, 1766359200123456789ll, 0x0123456789abcdefull},
        {"pads/a soft pad.wav", 0, 0, 0},
        {"x.wav", INT64_MAX, -1, UINT64_MAX},
        {"old/1969.wav", 44, -86400000000001ll, 0xcbf29ce484222325ull},
    };
    std::string recording = std::string(SET_MARK) + ": test\n";
    for (const SetSample &c : cases) {
        SCOPED_TRACE(std::string(c.path));
        char line[700];
        const int n = setfile_sample_line(line, sizeof line, &c);
        ASSERT_GT(n, 0);
        ASSERT_EQ(line[n - 1], '\n');
        std::string_view value;
        ASSERT_EQ(setfile_comment_key(std::string_view(line, (size_t)n - 1), &value), SET_SAMPLE);
        SetSample got = {};
        ASSERT_EQ(setfile_read_sample(value, &got), 1) << line;
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.size, c.size);
        EXPECT_EQ(got.modified_ns, c.modified_ns);
        EXPECT_EQ(got.hash, c.hash);
        recording += line;
    }
    const std::string play = "00000000.00000001 /play iifsffffffsffffffiffffiffffsfffffi 1700000000 0 0.5625 \"bd\" 0 0 1 1 0 0 \"\" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 \"r\" 0 0 -1 0 -1 0\n";
    recording += play;
    recording += "# sample: 1 2.000000000 0000000000000001 late.wav\n";
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(recording, "set", &score, &error)) << error;
    ASSERT_EQ(score.header.sample_files.size(), std::size(cases) + 1);
    for (size_t k = 0; k < std::size(cases); k++) {
        const ScoreSampleFile &f = score.header.sample_files[k];
        EXPECT_EQ(f.path, cases[k].path);
        EXPECT_EQ(f.size, cases[k].size);
        EXPECT_EQ(f.modified_ns, cases[k].modified_ns);
        EXPECT_EQ(f.hash, cases[k].hash);
        EXPECT_EQ(f.line, (int64_t)k + 2);
    }
    // A note after the first message counts as well: files load mid-set.
    EXPECT_EQ(score.header.sample_files.back().path, "late.wav");

    const char *const bad[] = {
        "1 2.000000000 0000000000000001",           // no path
        "-1 2.000000000 0000000000000001 a.wav",    // a negative size
        "1 2.0 0000000000000001 a.wav",             // not nine decimals
        "1 2.000000000 00000000000000zz a.wav",     // not hex
        "1 2.000000000 000000000000001 a.wav",      // fifteen digits
        "x 2.000000000 0000000000000001 a.wav",
    };
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        SetSample got;
        EXPECT_EQ(setfile_read_sample(b, &got), 0);
        Score refused;
        EXPECT_FALSE(score_parse(std::string(SET_MARK) + "\n# sample: " + b + "\n" + play, "set", &refused, &error));
        EXPECT_NE(error.find("set:2: a sample note is SIZE MTIME HASH PATH"), std::string::npos) << error;
    }
}

// A whole recording as the recorder writes it, read by vorn-render: the
// header's settings, each /play's values at every position it reads, the
// controls in their places and the losses counted.
TEST(SetFileScore, ARecordingReadsBackIntoTheScore) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    ASSERT_NE(f, nullptr);
    // The values are given by position and must follow the order of the struct's fields; two
    // neighbouring numbers that change places would still compile.
    SetHeader h = {"set.txt", "1.2.3", "2031-01-02 03:04:05.678 +0100", 48000, 3, 2.0142808f,
                   true, false, "/kits/a b/", 2048, 4096, 256, true, false};
    ASSERT_EQ(setfile_write_header(f, &h), 1);
    // What the engine did: the clock and the bus at the start, a restart
    // with an anchor and an offset that need all their digits, admissions
    // out of message order.
    const double anchor = 1766361600.0 + 1.0 / 3, offset = 0.12500000186264515;
    char engine_note[256];
    setfile_clock_line(engine_note, sizeof engine_note, 0, anchor, offset);
    fputs(engine_note, f);
    setfile_bus_line(engine_note, sizeof engine_note, 3072, 1024, 0.70000005f, 2.0142808f);
    fputs(engine_note, f);

    // Full messages, a float at every float position that reads back only if
    // written with every digit.
    constexpr int MESSAGES = 4;
    std::vector<std::vector<Value>> sent;
    // This is the same instant as the tag the messages get: 0xfae01280 is 4208988800, less
    // 2208988800 gives 2000000000, and 0x40000000 is a quarter of a second.
    const double control_time = 2000000000.25;
    for (int m = 0; m < MESSAGES; m++) {
        std::vector<Value> values;
        for (int i = 0; i < PLAY_ARGC; i++) {
            switch (PLAY_TYPES[i]) {
            // Other whole numbers depend on their position, -17000051 at position 17 for example,
            // so a value read from the wrong place is noticed.
            case 'i': values.push_back(number('i', i == 0 ? 2000000000 + m : i == 1 ? 250000 : -i * 1000003)); break;
            case 's': values.push_back(text('s', i == 3 ? STRINGS[m + 1] : i == 27 ? "c" : "o")); break;
            default: {
                // The shift by 7 gives a position another float in each message: position 2 would
                // take entries 2, 9, 16 and, past the end of the 17, 6.
                float v = FLOATS[(size_t)(m * 7 + i) % std::size(FLOATS)];
                // Speed 0 is a message like any other in the file.
                if (i == PLAY_SAMPLE_INDEX) v = (float)m;
                values.push_back(number('f', v));
            }
            }
        }
        sent.push_back(values);
        // Arrived at 2000000000.25, the time the messages carry. The third
        // was auditioned in the window, and plays as the others do.
        const std::string line =
            write_line(0xfae01280u, 0x40000000u, m == 2 ? SET_AUDITION_ADDRESS : "/play", values) + "\n";
        fputs(line.c_str(), f);
        if (m == 1) {
            char control[128];
            setfile_gain_line(control, sizeof control, control_time, 0.5f);
            fputs(control, f);
            // These two count as lost but take no message number; if they did, the last message
            // would be 6 instead of 4.
            setfile_lost_line(control, sizeof control, SET_LOSS_QUEUE_FULL, 2);
            fputs(control, f);
            setfile_silence_line(control, sizeof control, control_time);
            fputs(control, f);
            // One message lost for its text still has its number: 3.
            setfile_lost_line(control, sizeof control, SET_LOSS_TEXT, 1);
            fputs(control, f);
            // Message 2 is admitted before message 1 at the same frame, and the score must keep
            // this order instead of sorting by number.
            setfile_admit_line(control, sizeof control, 2, 4096);
            fputs(control, f);
            setfile_admit_line(control, sizeof control, 1, 4096);
            fputs(control, f);
            setfile_clock_line(control, sizeof control, 5120, anchor + 7.5, offset * 3);
            fputs(control, f);
        }
        if (m == 3) {
            char admit[128];
            // The last message is number 4, as the text loss took 3 and the audition none. Its
            // frame, 2^40, does not fit in 32 bits.
            setfile_admit_line(admit, sizeof admit, 4, (int64_t)1 << 40);
            fputs(admit, f);
        }
    }
    char note[256];
    setfile_lost_line(note, sizeof note, SET_LOSS_CONTROLS, 1);
    fputs(note, f);
    fclose(f);
    const std::string text_of_file(buffer, size);
    free(buffer);

    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text_of_file, "set.txt", &score, &error)) << error << "\n" << text_of_file;
    const ScoreHeader &got = score.header;
    EXPECT_TRUE(got.recorded);
    EXPECT_EQ(got.version, h.version);
    EXPECT_EQ(got.started, h.started);
    EXPECT_EQ(got.rate, h.rate);
    EXPECT_EQ(got.channels, h.channels);
    ASSERT_TRUE(got.output_gain.has_value());
    EXPECT_EQ(bits(*got.output_gain), bits(h.output_gain));
    EXPECT_EQ(got.compressor, true);
    EXPECT_EQ(got.shape_compensation, false);
    EXPECT_EQ(got.samples_root, std::string(h.samples));
    EXPECT_EQ(got.polyphony, h.polyphony);
    EXPECT_EQ(got.pool, h.pool);
    EXPECT_EQ(got.block, h.block);
    EXPECT_EQ(got.limiter, true);
    // Two from the full queue and one for its text; the lost control is counted apart.
    EXPECT_EQ(got.lost, 3);
    EXPECT_EQ(got.lost_controls, 1);
    EXPECT_EQ(got.with_engine, false);
    ASSERT_TRUE(score.bus.has_value());
    EXPECT_EQ(score.bus->frame, 3072);
    EXPECT_EQ(score.bus->block_frames, 1024);
    EXPECT_EQ(bits(score.bus->compressor), bits(0.70000005f));
    EXPECT_EQ(bits(score.bus->gain), bits(2.0142808f));
    ASSERT_EQ(score.clocks.size(), 2u);
    EXPECT_EQ(score.clocks[0].frame, 0);
    EXPECT_EQ(score.clocks[0].anchor, anchor);
    EXPECT_EQ(score.clocks[0].offset, offset);
    EXPECT_EQ(score.clocks[1].frame, 5120);
    EXPECT_EQ(score.clocks[1].anchor, anchor + 7.5);
    EXPECT_EQ(score.clocks[1].offset, offset * 3);
    ASSERT_EQ(score.admits.size(), 3u);
    const std::vector<std::pair<uint64_t, int64_t>> admits = {{2, 4096}, {1, 4096}, {4, (int64_t)1 << 40}};
    for (size_t k = 0; k < admits.size(); k++) {
        EXPECT_EQ(score.admits[k].message, admits[k].first) << k;
        EXPECT_EQ(score.admits[k].frame, admits[k].second) << k;
    }

    ASSERT_EQ(score.events.size(), (size_t)MESSAGES);
    for (int m = 0; m < MESSAGES; m++) {
        const ScoreEvent &e = score.events[(size_t)m];
        // Numbered in file order, the text loss counted; the audition has
        // no number.
        EXPECT_EQ(e.message, (uint64_t)(m < 2 ? m + 1 : m == 2 ? 0 : 4)) << m;
        for (int i = 0; i < PLAY_ARGC; i++) {
            // Positions that the score reader does not take hold nothing to compare, though they
            // were written like the rest.
            if (!play_position_read(i)) continue;
            SCOPED_TRACE(std::to_string(m) + " position " + std::to_string(i));
            const Value &v = sent[(size_t)m][(size_t)i];
            switch (PLAY_TYPES[i]) {
            case 's': EXPECT_EQ(score_text(score, e, i), std::string(v.bytes.begin(), v.bytes.end())); break;
            // The raw bytes are compared, so a NaN or a negative zero among the floats counts as
            // equal only to itself.
            case 'i': EXPECT_EQ(memcmp(&e.values[i].i, v.bytes.data(), 4), 0) << e.values[i].i; break;
            default: EXPECT_EQ(memcmp(&e.values[i].f, v.bytes.data(), 4), 0) << e.values[i].f; break;
            }
        }
    }
    // Outside a recording an audition line is a message to another address.
    Score captured;
    const std::string audition_line =
        write_line(0xfae01280u, 0x40000000u, SET_AUDITION_ADDRESS, sent[0]) + "\n" +
        write_line(0xfae01280u, 0x40000000u, "/play", sent[1]) + "\n";
    // There is no mark before these two lines, so this is not read as a recording, and only the
    // /play becomes an event.
    ASSERT_TRUE(score_parse(audition_line, "dump.txt", &captured, &error)) << error;
    EXPECT_EQ(captured.events.size(), 1u);
    ASSERT_EQ(score.controls.size(), 2u);
    EXPECT_EQ(score.controls[0].kind, SCORE_GAIN);
    EXPECT_EQ(score.controls[0].gain, 0.5f);
    EXPECT_EQ(score.controls[1].kind, SCORE_SILENCE);
    for (const ScoreControl &c : score.controls) {
        EXPECT_EQ(c.time, control_time);
        // Both controls were written after the second message. The loss, admission and clock lines
        // around them do not count as messages.
        EXPECT_EQ(c.after, 2u);
    }
}

}  // namespace
