// The program's teardown: the one order in which everything Vorn starts is
// stopped, shared by the window, the program without a window and the exit
// path. Main thread (or an exit hook).
#pragma once

// Stops, in an order that cannot deadlock: the audio output (its thread
// reads the delay lines, the frame buffers and the Sounds), the OSC server
// (it submits load jobs), the samples root's watcher, the worker pool (its
// running load finishes) and the engine's memory; then the recording, after
// the server, so that it holds every message the server took. Safe when nothing runs, and twice.
void program_teardown(void);
// Has program_teardown run at process exit too. Call after audio_init, whose
// own exit hook then runs after it (exit hooks run in reverse order).
// Further calls do nothing.
void program_teardown_at_exit(void);
