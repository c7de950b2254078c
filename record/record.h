// Recording the set: every "/play" message Vorn receives, as received, and
// every change the performer makes to the output during the set (Gain dB,
// Silence all), into a score file that vorn-render reads. The file starts
// with a header of comment lines (the version, the settings in force, the
// start time), then holds one line per message in oscdump's format: the time
// tag, the address, the type tags and the values (floats with every digit
// they need, so the bounce gets the very values heard). A control is a line
// of the same format with an address of Vorn's own:
//
//   TIMETAG /vorn/gain ff FACTOR DB   the output gain moves to FACTOR (DB dB)
//   TIMETAG /vorn/silence             Silence all
//
// Its time tag is when the output took it: the engine time of the first
// frame of the block rendered after it, plus clock_offset, the scale of the
// /play messages' own times. Its place among the /play lines says which
// messages had arrived before it: a Silence all drops those that were still
// waiting, and not those that came after.
//
// Threads: record_play runs on the OSC server thread, the one producer of a
// bounded ring of bytes: it copies the message in and returns, never waiting
// and never allocating; a message that does not fit is counted as lost. The
// controls run on the main thread, the one producer of a small ring of their
// own, which never waits either (nor writes to disk). A writer thread of the
// recorder's own drains both, formats the lines and writes them, flushing at
// least every RECORD_FLUSH_SECONDS; a failure to write is logged and ends the
// recording, while playback goes on. record_start, record_stop and the
// queries run on the main thread (or the exit path).
#pragma once

#include <lo/lo.h>

#include <cstdint>

// The ring between the OSC thread and the writer: room for about 20,000
// full messages, several seconds of the densest pattern.
constexpr uint32_t RECORD_QUEUE_BYTES = 4u << 20;
// The writer flushes what it wrote at least this often.
constexpr double RECORD_FLUSH_SECONDS = 0.25;
// Lost messages are logged at most once in this many seconds.
constexpr double RECORD_LOST_REPORT_SECONDS = 10;
// Controls queued and not yet written: a performer makes a few a second, the
// writer takes them every few milliseconds.
constexpr uint32_t RECORD_CONTROLS = 256;

// Bytes of the ring a recording uses, at most RECORD_QUEUE_BYTES (read by
// record_start; tests make it small).
extern uint32_t record_queue_bytes;

// Starts recording to path, or to "vorn-set-YYYYMMDD-HHMMSS.txt" in the
// working directory when path is nullptr or empty. An existing regular file
// is never overwritten: "NAME-2.txt", "NAME-3.txt", ... is taken instead and
// the log says so. The header names the engine's settings as they are now,
// so call it after audio_init. Returns 1 when the file is open, its header
// written and the writer running; 0 with the reason logged ("cannot record
// to ...") and nothing running. A call while a recording runs changes
// nothing and returns 0.
int record_start(const char *path);
// Ends the recording: what is queued is written, the file flushed and
// closed, and one line logged with the count of messages written and lost.
// Waits a few seconds at most for a writer stuck in a write; such a writer
// is left to finish alone, and no new recording starts before it has. Safe
// when none runs, and more than once.
void record_stop(void);
// 1 while messages are being recorded; 0 before, after record_stop, and
// after a write failure ended the recording.
int record_running(void);
// The file of the current or last recording ("" before the first).
const char *record_path(void);
// Messages written to the current or last recording, and lost from it (the
// queue full, or a text the line format cannot hold). Any thread.
uint64_t record_written(void);
uint64_t record_lost(void);
// Controls written to the current or last recording, and lost from it (their
// queue full). Any thread.
uint64_t record_controls_written(void);
uint64_t record_controls_lost(void);

// Queues one received "/play" message for the writer, with the time tag of
// its bundle, or the time of arrival when it came alone. OSC thread only.
void record_play(const char *types, lo_arg **argv, int argc, lo_message msg);

// The performer's controls during a set. Each does what the engine call does
// (audio_set_output_gain, audio_silence_all) and, while a set is recorded,
// queues its line, timed as the file's header says. Main thread only; they
// never wait on the writer or the disk.
void record_set_output_gain(float gain);
void record_silence_all(void);
