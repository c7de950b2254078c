// Scores, in both formats (key=value lines and oscdump captures, recorded
// sets among them), through the offline renderer's parser, whole and as a
// file read a piece at a time. A parse either fails with a report that names
// the file, or gives events that each make a full /play message and that lie
// within the span a score may have, and controls (a recording's /vorn/ lines)
// that stand among its events with a time and, for a gain, a factor of 0 or
// more; each event's message decodes through the /play codec to the event's
// values; and the file read piece by piece gives what the text parsed whole
// gives.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "render/score.h"

static std::string path;  // the file score_load reads, in a folder of its own

static void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "score_fuzz: %s: %s\n", what, detail.c_str());
    abort();
}

static void remove_file(void) {
    unlink(path.c_str());
    rmdir(std::filesystem::path(path).parent_path().c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string templ = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        exit(1);
    }
    path = templ + "/score.txt";
    atexit(remove_file);
    return 0;
}

static bool same_event(const Score &a, const ScoreEvent &x, const Score &b, const ScoreEvent &y) {
    if (x.time != y.time || x.line != y.line || x.message != y.message) return false;
    for (int i = 0; i < PLAY_ARGC; i++) {
        if (PLAY_TYPES[i] == 's') {
            if (score_text(a, x, i) != score_text(b, y, i)) return false;
        } else if (memcmp(&x.values[i], &y.values[i], sizeof x.values[i]) != 0) {
            return false;
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text((const char *)data, size);
    Score whole;
    std::string error;
    const bool parsed = score_parse(text, path, &whole, &error);

    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
    Score read;
    std::string read_error;
    const bool loaded = score_load(path, &read, &read_error);
    if (loaded != parsed || read_error != error) fail("the file read in pieces parses otherwise", read_error + " / " + error);
    if (read.events.size() != whole.events.size() || read.warnings != whole.warnings || read.errors != whole.errors ||
        read.bad_lines != whole.bad_lines || read.header.recorded != whole.header.recorded ||
        read.ignored_lines != whole.ignored_lines || score_ignored_summary(read) != score_ignored_summary(whole))
        fail("the file read in pieces gives another score", path);
    for (size_t i = 0; i < whole.events.size(); i++)
        if (!same_event(whole, whole.events[i], read, read.events[i]))
            fail("the file read in pieces gives another event", std::to_string(whole.events[i].line));
    if (read.controls.size() != whole.controls.size() || read.header.lost_controls != whole.header.lost_controls)
        fail("the file read in pieces gives other controls", path);
    for (size_t i = 0; i < whole.controls.size(); i++) {
        const ScoreControl &x = whole.controls[i], &y = read.controls[i];
        if (x.time != y.time || x.line != y.line || x.after != y.after || x.kind != y.kind ||
            memcmp(&x.gain, &y.gain, sizeof x.gain) != 0)
            fail("the file read in pieces gives another control", std::to_string(x.line));
    }

    // The engine's notes of a recording, likewise.
    bool same_notes = read.admits.size() == whole.admits.size() && read.clocks.size() == whole.clocks.size() &&
                      read.bus.has_value() == whole.bus.has_value();
    for (size_t i = 0; same_notes && i < whole.admits.size(); i++)
        same_notes = read.admits[i].message == whole.admits[i].message && read.admits[i].frame == whole.admits[i].frame;
    for (size_t i = 0; same_notes && i < whole.clocks.size(); i++)
        same_notes = read.clocks[i].frame == whole.clocks[i].frame &&
                     memcmp(&read.clocks[i].anchor, &whole.clocks[i].anchor, sizeof(double)) == 0 &&
                     memcmp(&read.clocks[i].offset, &whole.clocks[i].offset, sizeof(double)) == 0;
    if (same_notes && whole.bus)
        same_notes = read.bus->frame == whole.bus->frame && read.bus->block_frames == whole.bus->block_frames;
    if (!same_notes) fail("the file read in pieces gives other engine notes", path);

    if (!parsed) {
        if (error.rfind(path + ":", 0) != 0) fail("an error that does not name the file", error);
        return 0;
    }
    if (whole.events.empty()) fail("a score without events parsed", text);
    // Lines are counted as the parser splits them, at each '\n'.
    int64_t lines = 0;
    for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
    if (size > 0 && data[size - 1] != '\n') lines++;
    double first = whole.events[0].time, last = first;
    for (const ScoreEvent &e : whole.events) {
        if (e.line < 1 || e.line > lines) fail("an event on a line the text does not have", std::to_string(e.line));
        if (e.time < first) first = e.time;
        if (e.time > last) last = e.time;
        lo_message m = score_message(whole, e);
        if (!m) fail("an event that makes no message", std::to_string(e.line));
        if (lo_message_get_argc(m) != PLAY_ARGC || strcmp(lo_message_get_types(m), PLAY_TYPES) != 0)
            fail("a message that is not a full /play", lo_message_get_types(m));
        // The handler decodes the message to the event's very values.
        PlayEvent want, got;
        PlayFault fault;
        score_play_event(whole, e, &want);
        if (!play_decode(lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), &got, &fault))
            fail("an event the handler cannot decode", std::to_string(e.line));
        for (int i = 0; i < PLAY_ARGC; i++) {
            if (!play_position_read(i)) continue;
            const bool same = PLAY_TYPES[i] == 's' ? strcmp(got.values[i].text, want.values[i].text) == 0
                                                   : memcmp(&got.values[i], &want.values[i], 4) == 0;
            if (!same) fail("the handler decodes another value", std::to_string(e.line) + " position " + std::to_string(i));
        }
        lo_message_free(m);
    }
    if (last - first > SCORE_SPAN_LIMIT) fail("a score whose events lie more than a day apart", std::to_string(last - first));
    for (const ScoreAdmit &a : whole.admits)
        if (a.frame < 0 || !whole.header.recorded) fail("an admission before frame 0 or outside a recording", path);
    for (const ScoreClock &c : whole.clocks)
        if (c.frame < 0 || !std::isfinite(c.anchor) || !std::isfinite(c.offset)) fail("a clock without a place", path);
    if (whole.bus && (whole.bus->frame < 0 || whole.bus->block_frames < 1)) fail("a bus note without a block", path);
    uint64_t after = 0;
    for (const ScoreControl &c : whole.controls) {
        if (!whole.header.recorded) fail("a control in a score Vorn did not record", std::to_string(c.line));
        if (c.line < 1 || c.line > lines) fail("a control on a line the text does not have", std::to_string(c.line));
        if (c.after < after || c.after > whole.events.size()) fail("a control out of place", std::to_string(c.line));
        after = c.after;
        if (!(c.time > 0) || !std::isfinite(c.time)) fail("a control without a time", std::to_string(c.line));
        if (c.kind == SCORE_GAIN && !(c.gain >= 0 && std::isfinite(c.gain)))
            fail("a gain change to no factor", std::to_string(c.line));
    }
    for (const std::string &w : whole.warnings)
        if (w.rfind(path + ":", 0) != 0) fail("a warning that does not name the file", w);
    return 0;
}
