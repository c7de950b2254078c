// The fmt chunk of a float WAV file as readers expect it. libsndfile writes
// the 16 bytes of an integer PCM chunk for float samples too; a format other
// than integer PCM carries the size of its extension after them (0 here),
// and sox warns "wave header missing extended part of fmt chunk" without it.
// libsndfile leaves a PAD chunk before the samples where the PEAK chunk would
// have gone: the two bytes come out of it, so the samples stay where they are
// and the file keeps its length.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "render/render.h"

namespace {

// As far into the file as a header written by libsndfile reaches.
constexpr size_t HEADER_BYTES = 4096;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;

uint32_t read32(const unsigned char *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void write32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

}  // namespace

int render_wav_extend_float_header(const char *path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char head[HEADER_BYTES];
    ssize_t got;
    do got = pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    // Chunks start on even offsets: the fmt chunk at 12, the others after it.
    const size_t have = got > 0 ? (size_t)got : 0;
    size_t pad = 0;
    bool wanted = have >= 36 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVEfmt ", 8) == 0 &&
                  read32(head + 16) == 16 && (head[20] | head[21] << 8) == WAVE_FORMAT_IEEE_FLOAT;
    for (size_t at = 36; wanted && !pad && at + 8 <= have;) {
        const uint32_t size = read32(head + at + 4);
        if (memcmp(head + at, "data", 4) == 0) break;
        if (memcmp(head + at, "PAD ", 4) == 0 && size >= 2 && size % 2 == 0 && at + 8 + size <= have) pad = at;
        else at += 8 + (size_t)size + (size & 1);
    }
    if (!wanted || !pad) {
        // Written otherwise than expected: the file is a valid WAV file still.
        close(fd);
        return 1;
    }
    const uint32_t pad_size = read32(head + pad + 4);
    unsigned char fixed[HEADER_BYTES];
    const size_t end = pad + 8 + pad_size;
    memcpy(fixed, head, 36);
    write32(fixed + 16, 18);
    fixed[36] = fixed[37] = 0;                                // the extension's size
    memcpy(fixed + 38, head + 36, pad - 36);                  // fact and the rest, 2 bytes on
    memcpy(fixed + pad + 2, "PAD ", 4);
    write32(fixed + pad + 6, pad_size - 2);
    memset(fixed + pad + 10, 0, end - (pad + 10));
    ssize_t put;
    do put = pwrite(fd, fixed, end, 0);
    while (put < 0 && errno == EINTR);
    const int saved = errno;
    const bool closed = close(fd) == 0;
    errno = saved;
    return put == (ssize_t)end && closed ? 1 : 0;
}
