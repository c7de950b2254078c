// OSC control: the "/play" message (its codec: the 34 positions decoded from
// liblo's arguments, their defaults, the sample name and the filling of a
// Sound), and the liblo server thread that receives it on a UDP port and logs
// every other message.
//
// Threads: the codec keeps no state, and any thread may call it.
// server_init, server_stop and server_port run on the main thread (or an exit
// hook); every handler runs on liblo's server thread, one message at a time.
#pragma once

#include <lo/lo.h>

#include <cstddef>
#include <cstdint>

struct Sound;
struct SoundRef;

// --- The "/play" message --------------------------------------------------------
//
// A full message has PLAY_ARGC arguments of the types PLAY_TYPES. Positions 0
// to 14 are read from every message; of 15 to 33, those present are read and
// the others take play_event_absent's values. Positions 4, 9, 15 and 33 carry
// nothing Vorn uses and are never looked at, whatever their type. A sender
// may send any numeric type at a numeric position (and a symbol for a
// text): the number is converted to the position's type.

constexpr int PLAY_ARGC = 34;
constexpr int PLAY_REQUIRED_ARGS = 15;
extern const char PLAY_TYPES[PLAY_ARGC + 1];   // "iifsffffffsffffffiffffiffffsfffffi"

// What each position read carries, in the order they come (4, 9, 15 and 33
// carry nothing). All are floats but the time, the cut group and coarse (i),
// and the sample name, the vowel and the unit letters (s).
enum PlayPosition {
    PLAY_SECONDS = 0, PLAY_MICROSECONDS = 1, PLAY_CPS = 2, PLAY_SAMPLE_NAME = 3,
    PLAY_BEGIN = 5, PLAY_END = 6, PLAY_SPEED = 7, PLAY_PAN = 8,
    PLAY_VOWEL_LETTER = 10, PLAY_LOWPASS_FREQUENCY = 11, PLAY_LOWPASS_RESONANCE = 12,
    PLAY_ACCELERATE = 13, PLAY_SHAPE = 14,
    PLAY_GAIN_SETTING = 16, PLAY_CUT_GROUP = 17,
    PLAY_DELAY_SEND = 18, PLAY_DELAY_TIME = 19, PLAY_DELAY_FEEDBACK = 20,
    PLAY_CRUSH = 21, PLAY_COARSE = 22,
    PLAY_HIGHPASS_CUTOFF = 23, PLAY_HIGHPASS_RESONANCE = 24, PLAY_BANDPASS_FREQ = 25, PLAY_BANDPASS_Q = 26,
    PLAY_UNIT_LETTER = 27, PLAY_LOOPS = 28, PLAY_SAMPLE_INDEX = 29,
    PLAY_ATTACK = 30, PLAY_HOLD = 31, PLAY_RELEASE = 32,
};

// One position's value, as the type PLAY_TYPES gives it: i for 'i', f for
// 'f', text for 's' (borrowed from whoever holds the message).
union PlayValue {
    int32_t i;
    float f;
    const char *text;
};

// A decoded message: every position, read or defaulted, in its type.
struct PlayEvent {
    PlayValue values[PLAY_ARGC];
};

// Why a message cannot be decoded: too few arguments, or the type tag tag at
// position where a text or a number belongs.
enum PlayFaultKind { PLAY_TOO_FEW, PLAY_NOT_TEXT, PLAY_NOT_NUMBER };
struct PlayFault {
    PlayFaultKind kind;
    int position;
    char tag;
};

// Bytes of a sample name with its NUL, as Sound::sample_name holds it.
constexpr size_t PLAY_NAME_SIZE = 256;

// 0 for the positions never looked at (4, 9, 15, 33), 1 for the others.
int play_position_read(int position);
// Whether a message of argc arguments with these type tags can be decoded:
// 1, or 0 with *fault saying why (the first position at fault). Reads
// types[0] to types[argc - 1] at most, so types need not end there.
int play_check(const char *types, int argc, PlayFault *fault);
// The number an argument of numeric tag ('i', 'h', 'f' or 'd') carries, as a
// float or an int32 position takes it: whole holds an 'i' or 'h', number an
// 'f' or 'd'. Defined for every input: NaN becomes 0, a value beyond int32
// saturates, a 'd' beyond FLT_MAX becomes the infinity of its sign; an 'f'
// is taken as the float nearest its number (so the text of a float reads
// back as that float) before it becomes an integer.
float play_number_float(char tag, int64_t whole, double number);
int32_t play_number_int(char tag, int64_t whole, double number);

// What the positions a short message lacks are taken as: 0, and "r" as the
// unit. Texts 3 and 10, always present, are "" here.
void play_event_absent(PlayEvent *e);
// The event a pattern sequencer sends for a sound it was given nothing but
// a sample name for (sample_name ""): a delay time, feedback, attack or
// release of -1 leaves that stage alone, a gain setting of 1 is its unity,
// cps 1, speed and end 1, pan 0.5.
void play_event_sequencer(PlayEvent *e);
// A message that asks for the sample and nothing else, for tests and
// benchmarks: played once, whole, at rate 1 and gain 1 (gain setting 2), pan
// 0, no vowel, no envelope (attack and release -1), every other number 0,
// unit "r", time 0.
void play_event_plain(PlayEvent *e, const char *sample_name);

// Decodes liblo's arguments of a "/play" (types, argv and argc as a method
// gets them) into *e: 1, or 0 with *fault saying why, e then undefined. The
// texts of e point into argv. Arguments past PLAY_ARGC are not looked at.
int play_decode(const char *types, lo_arg **argv, int argc, PlayEvent *e, PlayFault *fault);
// The event as a new message of PLAY_ARGC arguments typed PLAY_TYPES; the
// caller frees it with lo_message_free. nullptr when liblo runs out of memory.
lo_message play_message_new(const PlayEvent *e);

// The event time in seconds: seconds + microseconds / 1e6, in double.
double play_time(int32_t seconds, int32_t microseconds);
// The sample index as the name takes it: floor(index) as an int32 (NaN 0,
// beyond the range saturated).
int32_t play_sample_index(float index);
// The sample name a message asks for, into dest (size bytes, cut to fit):
// "name:N" with N = |index|, or the bare name for index 0.
void play_sample_name(char *dest, size_t size, const char *name, int32_t index);
// The same from the event's positions 3 and 29.
void play_event_sample_name(const PlayEvent *e, char *dest, size_t size);
// Fills every field of s that a message sets (the sample name too), as the
// handler does, from e; time is the event's time as play_time forms it (a
// caller may give it to more digits than microseconds carry). Writes end
// whole: another sender's sound_alloc may read it once s plays.
void play_fill(const PlayEvent *e, double time, Sound *s);

// --- The server ---------------------------------------------------------------

// Set the first time a message with more than 34 arguments is seen.
extern bool extra_args_warned;
// "/play" messages that could not be decoded (too few arguments, or a type
// that does not fit a position) make no Sound, nor do those due more than
// MAX_AHEAD seconds after the engine clock. Each is a report of the log's:
// a repeat counts on its line, a flood is summed up.
extern uint32_t undecodable_messages;  // every one dropped so far
extern uint32_t early_messages;        // every one dropped so far

// The "/play" method: decodes the arguments (play_decode), drops what makes
// no Sound (undecodable, speed 0, due too far ahead, no record), fills a
// Sound (play_fill) and hands it to audio_play. With the pool full, a Sound
// due sooner than the last waiting one takes its record
// (sound_take_waiting). Returns 0 in every case (handled).
int play_handler(const char *path, const char *types, lo_arg **argv, int argc,
                 lo_message msg, void *user_data);
// Auditions a sample from the window, as a pattern sequencer plays a sound
// it was given nothing but the sample for (gain setting 1, centred, whole,
// at rate 1): name and index as a /play carries them ("bd" and 3 for
// bd:3), due as the next block of output begins. It is recorded (marked as
// an audition, record_audition), counted as a received "/play" and started
// as the handler starts one. Returns 1 with *ref naming its Sound, or 0
// when none was made (counted as the handler counts it). Main thread.
int play_audition(const char *name, int32_t index, SoundRef *ref);
// Logs a message to any other address as one line, "path: </x> arg 0 'i'
// 42, arg 1 's' \"text\"" (control characters escaped, cut as the log cuts
// it), and prints its values on standard output as liblo's printer does
// when that line is added to the log (neither for a repeat nor within a
// flood). Returns 1.
int catch_all_handler(const char *path, const char *types, lo_arg **argv, int argc,
                      lo_message msg, void *user_data);
void server_error_handler(int num, const char *msg, const char *where);

// The receive buffer server_init asks for: a stall of the server thread (a
// stopped process, a busy machine) is bridged by what the kernel queues
// meanwhile, about 4,000 "/play" messages in 4 MiB, where the system's
// usual default of 208 KiB holds about 1,000.
constexpr int32_t SERVER_RECEIVE_BUFFER = 4 << 20;
// Bytes of receive buffer the next server_init asks for; set before it (the
// start path sets it from the settings). Main thread.
extern int32_t server_receive_buffer;

// Starts the server thread on port (text; nullptr lets liblo pick a free
// port), its socket's receive buffer as large as server_receive_buffer asks
// when the system allows: past the system's limit (net.core.rmem_max) as
// root, else up to it. Returns 1 when it was created and started, 0 when
// liblo could not create it (its error is logged and kept in server_error).
// While a server runs a second call changes nothing and returns 1.
int server_init(const char *port);
// The receive buffer the kernel granted the running server's socket, in the
// bytes server_receive_buffer counts (the kernel books twice as many, which
// ss -m shows as rb); 0 when none runs. Main thread.
int32_t server_receive_granted(void);
// Reads how many datagrams the kernel dropped on the running server's socket
// for want of room in its receive buffer, and adds those it had not counted
// yet to engine_counters.dropped[DROP_KERNEL]: messages that never reached
// Vorn. Call about once a second (server_stop calls it a last time). Main
// thread.
void server_poll_drops(void);
// liblo's reason for the last server_init that returned 0 ("cannot find free
// port"), "" when it gave none. Main thread only.
extern char server_error[256];
// The UDP port the running server listens on, or 0 when none runs.
int server_port(void);
// Dotted IPv4 text, with its NUL.
constexpr int SERVER_ADDRESS_SIZE = 16;
// The addresses a server bound to every interface is reached at: the IPv4
// address of every interface that is up, loopback first, in the order the
// system lists them, at most max. Returns how many were written, or -1 when
// the interfaces cannot be read. Main thread.
int32_t server_ipv4_addresses(char (*addresses)[SERVER_ADDRESS_SIZE], int32_t max);
// "UDP port 7771 on every interface: 127.0.0.1, 192.168.1.20": where the
// running server listens, into text (size bytes). Returns 1, or 0 (text empty) when no
// server runs.
int server_listening(char *text, size_t size);
// Stops and frees the server thread, if one runs; after it returns no handler
// runs. Safe to call when none was started, and more than once.
void server_stop(void);
