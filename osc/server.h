// OSC control: the "/play" message that becomes a Sound, and the liblo server
// thread that receives it on a UDP port and logs every other message.
//
// Threads: server_init, server_stop and server_port run on the main thread (or an exit
// hook); every handler runs on liblo's server thread, one message at a time.
#pragma once

#include <lo/lo.h>

#include <cstddef>
#include <cstdint>

// Set the first time a message with more than 34 arguments is seen.
extern bool extra_args_warned;
// "/play" messages that could not be decoded (too few arguments, or a type
// that does not fit a position) make no Sound. The first is logged; later
// ones are counted and logged on one line at most every
// undecodable_report_interval seconds (default 10).
extern double undecodable_report_interval;
extern uint32_t undecodable_messages;  // every one dropped so far
// "/play" messages due more than MAX_AHEAD seconds after the engine clock
// make no Sound either, and are reported the same way, every
// early_report_interval seconds (default 10) at most.
extern double early_report_interval;
extern uint32_t early_messages;        // every one dropped so far

// The "/play" method: decodes the arguments into a Sound and hands it to
// audio_play. With the pool full, a Sound due sooner than the last waiting
// one takes its record (sound_take_waiting). Returns 0 in every case
// (handled).
int play_handler(const char *path, const char *types, lo_arg **argv, int argc,
                 lo_message msg, void *user_data);
// Logs a message to any other address with its arguments; returns 1.
int catch_all_handler(const char *path, const char *types, lo_arg **argv, int argc,
                      lo_message msg, void *user_data);
void server_error_handler(int num, const char *msg, const char *where);

// Starts the server thread on port (text; nullptr lets liblo pick a free
// port). Returns 1 when it was created and started, 0 when liblo could not
// create it (its error is logged and kept in server_error). While a server
// runs a second call changes nothing and returns 1.
int server_init(const char *port);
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
