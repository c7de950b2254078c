// The "/play" codec: the 34 positions of the message decoded from liblo's
// arguments and checked, the number conversions between numeric types, the
// values of absent positions, the sample name, and the filling of a Sound.
// The OSC handler, the offline renderer's score reader, the tests and the
// benchmarks all go through it, so a message means one thing wherever it is
// read.
#include "osc/server.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/audio.h"

static_assert(sizeof(Sound::sample_name) == PLAY_NAME_SIZE, "a sample name fills Sound::sample_name");

const char PLAY_TYPES[PLAY_ARGC + 1] = "iifsffffffsffffffiffffiffffsfffffi";

int play_position_read(int position) {
    return position != 4 && position != 9 && position != 15 && position != 33;
}

static bool is_numeric_tag(char tag) {
    return tag == LO_INT32 || tag == LO_INT64 || tag == LO_FLOAT || tag == LO_DOUBLE;
}

static bool is_text_tag(char tag) { return tag == LO_STRING || tag == LO_SYMBOL; }

int play_check(const char *types, int argc, PlayFault *fault) {
    if (!types || argc < PLAY_REQUIRED_ARGS) {
        *fault = {PLAY_TOO_FEW, 0, 0};
        return 0;
    }
    const int present = argc < PLAY_ARGC ? argc : PLAY_ARGC;
    for (int i = 0; i < present; i++) {
        if (!play_position_read(i)) continue;
        const char tag = types[i];
        const bool text = PLAY_TYPES[i] == 's';
        if (text ? !is_text_tag(tag) : !is_numeric_tag(tag)) {
            *fault = {text ? PLAY_NOT_TEXT : PLAY_NOT_NUMBER, i, tag};
            return 0;
        }
    }
    return 1;
}

// --- Number conversions -----------------------------------------------------
//
// A float can hold NaN or a value no int32 can: every conversion below is
// defined for every input. NaN becomes 0; values beyond the int32 range
// saturate.

static int32_t int32_from_double(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;  // in range: cut toward zero
}

static int32_t int32_from_int64(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// A double beyond the float range becomes the infinity of its sign, as the
// hardware conversion would, without relying on an out-of-range cast.
static float float_from_double(double v) {
    if (v > (double)FLT_MAX) return INFINITY;
    if (v < -(double)FLT_MAX) return -INFINITY;
    return (float)v;
}

// The float an 'f' argument's number stands for: the nearest one, as the
// text of a float reads back, and the infinity of its sign from the point
// where infinity is nearest (FLT_MAX plus half its step).
static float float_nearest(double v) {
    constexpr double LIMIT = 0x1.ffffffp127;
    if (v >= LIMIT) return INFINITY;
    if (v <= -LIMIT) return -INFINITY;
    return (float)v;
}

float play_number_float(char tag, int64_t whole, double number) {
    switch (tag) {
    case LO_INT32:
    case LO_INT64: return (float)whole;
    case LO_FLOAT: return float_nearest(number);
    default: return float_from_double(number);
    }
}

int32_t play_number_int(char tag, int64_t whole, double number) {
    switch (tag) {
    case LO_INT32:
    case LO_INT64: return int32_from_int64(whole);
    case LO_FLOAT: return int32_from_double((double)float_nearest(number));
    default: return int32_from_double(number);
    }
}

// liblo's argument pointers point into the message at 4-byte steps, while
// lo_arg as a union asks for 8-byte alignment: values are copied out byte-wise
// rather than read through the union.
template <typename T> static T arg_value(const lo_arg *a) {
    T v;
    memcpy(&v, (const void *)a, sizeof v);
    return v;
}

// The argument as a float, whatever numeric tag it carries (the caller has
// checked it). A float is taken as it came, to the bit.
static float arg_float(char tag, const lo_arg *a) {
    switch (tag) {
    case LO_FLOAT: return arg_value<float>(a);
    case LO_INT32: return play_number_float(tag, arg_value<int32_t>(a), 0);
    case LO_INT64: return play_number_float(tag, arg_value<int64_t>(a), 0);
    default: return play_number_float(tag, 0, arg_value<double>(a));
    }
}

static int32_t arg_int(char tag, const lo_arg *a) {
    switch (tag) {
    case LO_INT32: return arg_value<int32_t>(a);
    case LO_INT64: return play_number_int(tag, arg_value<int64_t>(a), 0);
    case LO_FLOAT: return play_number_int(tag, 0, (double)arg_value<float>(a));
    default: return play_number_int(tag, 0, arg_value<double>(a));
    }
}

// --- Events -----------------------------------------------------------------

void play_event_absent(PlayEvent *e) {
    memset(e, 0, sizeof *e);
    e->values[PLAY_SAMPLE_NAME].text = "";
    e->values[PLAY_VOWEL_LETTER].text = "";
    e->values[PLAY_UNIT_LETTER].text = "r";
}

void play_event_sequencer(PlayEvent *e) {
    play_event_absent(e);
    e->values[PLAY_CPS].f = 1;
    e->values[PLAY_END].f = 1;
    e->values[PLAY_SPEED].f = 1;
    e->values[PLAY_PAN].f = 0.5f;
    e->values[PLAY_GAIN_SETTING].f = 1;
    e->values[PLAY_DELAY_TIME].f = -1;
    e->values[PLAY_DELAY_FEEDBACK].f = -1;
    e->values[PLAY_ATTACK].f = -1;
    e->values[PLAY_RELEASE].f = -1;
}

void play_event_plain(PlayEvent *e, const char *sample_name) {
    play_event_absent(e);
    e->values[PLAY_SAMPLE_NAME].text = sample_name;
    e->values[PLAY_END].f = 1;
    e->values[PLAY_SPEED].f = 1;
    e->values[PLAY_GAIN_SETTING].f = 2;
    e->values[PLAY_ATTACK].f = -1;
    e->values[PLAY_RELEASE].f = -1;
}

int play_decode(const char *types, lo_arg **argv, int argc, PlayEvent *e, PlayFault *fault) {
    if (!argv) argc = 0;
    if (!play_check(types, argc, fault)) return 0;
    // Every position read below has been checked; absent ones keep their
    // defaults.
    play_event_absent(e);
    const int present = argc < PLAY_ARGC ? argc : PLAY_ARGC;
    for (int i = 0; i < present; i++) {
        if (!play_position_read(i)) continue;
        switch (PLAY_TYPES[i]) {
        // A text argument starts where its pointer points.
        case 's': e->values[i].text = (const char *)argv[i]; break;
        case 'i': e->values[i].i = arg_int(types[i], argv[i]); break;
        default: e->values[i].f = arg_float(types[i], argv[i]); break;
        }
    }
    return 1;
}

lo_message play_message_new(const PlayEvent *e) {
    lo_message m = lo_message_new();
    if (!m) return nullptr;
    for (int i = 0; i < PLAY_ARGC; i++) {
        int r = 0;
        switch (PLAY_TYPES[i]) {
        case 'i': r = lo_message_add_int32(m, e->values[i].i); break;
        case 's': r = lo_message_add_string(m, e->values[i].text); break;
        default: r = lo_message_add_float(m, e->values[i].f); break;
        }
        if (r != 0) {
            lo_message_free(m);
            return nullptr;
        }
    }
    return m;
}

// --- From an event to a Sound ---------------------------------------------------

double play_time(int32_t seconds, int32_t microseconds) {
    return (double)seconds + (double)microseconds / 1000000.0;
}

int32_t play_sample_index(float index) { return int32_from_double(std::floor((double)index)); }

// |index| is taken in 64 bits so that the index INT32_MIN prints as
// 2147483648.
void play_sample_name(char *dest, size_t size, const char *name, int32_t index) {
    if (index != 0)
        snprintf(dest, size, "%s:%lld", name, std::llabs((long long)index));
    else
        snprintf(dest, size, "%s", name);
}

void play_event_sample_name(const PlayEvent *e, char *dest, size_t size) {
    play_sample_name(dest, size, e->values[PLAY_SAMPLE_NAME].text,
                     play_sample_index(e->values[PLAY_SAMPLE_INDEX].f));
}

static int32_t vowel_for(const char *text) {
    switch ((unsigned char)text[0]) {
    case 'a': case 'A': return 0;
    case 'e': case 'E': return 1;
    case 'i': case 'I': return 2;
    case 'o': case 'O': return 3;
    case 'u': case 'U': return 4;
    default: return -1;
    }
}

static char unit_for(const char *text) {
    switch ((unsigned char)text[0]) {
    case 'r': case 'R': return 'r';
    case 'c': case 'C': return 'c';
    case 's': case 'S': return 's';
    default: return (char)0xFF;
    }
}

void play_fill(const PlayEvent *e, double time, Sound *s) {
    const PlayValue *v = e->values;
    s->speed = v[PLAY_SPEED].f;
    s->pan = v[PLAY_PAN].f;
    s->begin = v[PLAY_BEGIN].f;
    relaxed_store(s->end, v[PLAY_END].f);
    s->vowel = vowel_for(v[PLAY_VOWEL_LETTER].text);
    s->lowpass_cutoff = v[PLAY_LOWPASS_FREQUENCY].f / 30000.0f;
    s->lowpass_resonance = v[PLAY_LOWPASS_RESONANCE].f;
    s->accelerate = v[PLAY_ACCELERATE].f;
    // A NaN shape counts as "on"; its amount stays NaN.
    const float shape = v[PLAY_SHAPE].f;
    const float a = std::fabs(shape);
    s->shape_on = shape != 0.0f ? 1 : 0;
    s->shape_amount = a > 0.99f ? 198.0002f : 2.0f * a / (1.0f - a);
    s->delay_send = v[PLAY_DELAY_SEND].f;
    s->delay_time = v[PLAY_DELAY_TIME].f;
    s->delay_feedback = v[PLAY_DELAY_FEEDBACK].f;
    const float half = v[PLAY_GAIN_SETTING].f * 0.5f;
    s->gain = float_from_double(std::pow((double)half, 4.0));
    s->cut_group = v[PLAY_CUT_GROUP].i;
    s->crush = int32_from_double((double)v[PLAY_CRUSH].f);
    s->coarse = v[PLAY_COARSE].i;
    s->highpass_cutoff = v[PLAY_HIGHPASS_CUTOFF].f;
    s->highpass_resonance = v[PLAY_HIGHPASS_RESONANCE].f;
    s->bandpass_freq = v[PLAY_BANDPASS_FREQ].f;
    s->bandpass_q = v[PLAY_BANDPASS_Q].f;
    s->loops = int32_from_double(std::floor((double)v[PLAY_LOOPS].f));
    s->unit = unit_for(v[PLAY_UNIT_LETTER].text);
    s->cps = v[PLAY_CPS].f;
    s->timestamp = time;
    s->attack = v[PLAY_ATTACK].f;
    s->hold = v[PLAY_HOLD].f;
    s->release = v[PLAY_RELEASE].f;
    play_event_sample_name(e, s->sample_name, sizeof s->sample_name);
}
