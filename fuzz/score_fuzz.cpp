// Scores, in both formats (key=value lines and oscdump captures), through the
// offline renderer's parser. A parse either fails with a message that names
// the file, or gives events that each make a full /play message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/score.h"

static void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "score_fuzz: %s: %s\n", what, detail.c_str());
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text((const char *)data, size);
    Score score;
    std::string error;
    if (!score_parse(text, "fuzz.txt", &score, &error)) {
        if (error.rfind("fuzz.txt:", 0) != 0) fail("an error that does not name the file", error);
        return 0;
    }
    if (score.events.empty()) fail("a score without events parsed", text);
    if (!error.empty()) fail("an error beside a parsed score", error);
    // Lines are counted as getline splits the text.
    int lines = 0;
    for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
    if (size > 0 && data[size - 1] != '\n') lines++;
    for (const ScoreEvent &e : score.events) {
        if (e.line < 1 || e.line > lines) fail("an event on a line the text does not have", std::to_string(e.line));
        lo_message m = score_message(score, e);
        if (!m) fail("an event that makes no message", std::to_string(e.line));
        if (lo_message_get_argc(m) != PLAY_ARGC || strcmp(lo_message_get_types(m), PLAY_TYPES) != 0)
            fail("a message that is not a full /play", lo_message_get_types(m));
        lo_message_free(m);
    }
    for (const std::string &w : score.warnings)
        if (w.rfind("fuzz.txt:", 0) != 0) fail("a warning that does not name the file", w);
    return 0;
}
