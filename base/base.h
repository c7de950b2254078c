// What every floor of Vorn may use and which itself knows nothing of Vorn:
// the two helpers for fields that threads share without a lock, and the
// monotonic clock in seconds. The engine, the sample bank, the log and the
// rest include it; it includes only the standard library.
#pragma once

#include <atomic>
#include <ctime>

// A field that several threads touch without a lock is read and written
// whole through these two, on every thread: a plain access beside an
// atomic_ref one is still a data race. Relaxed orders nothing; what must be
// seen together with other writes goes under a lock.
template <typename T> inline T relaxed_load(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T> inline void relaxed_store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Seconds on a clock that only moves forward, from an arbitrary start: for
// pacing and rate limits, never for the time of day. Any thread.
inline double monotonic_seconds(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
