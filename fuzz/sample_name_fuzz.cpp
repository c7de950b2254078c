// Sample names, as a /play message carries them, through name resolution
// against a small bank made at start: folders, WAV names, a link between two
// folders of the bank and a link that leads out of it to a folder the owner
// linked in. A resolved path must stay under the root, lexically and after the
// file system has followed its links; the one way out is through the owner's
// link, into the folder it names. A file beside that folder or beside the root
// must never be reached.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "samples/samples.h"

static std::string top;       // the bank's surroundings, removed at exit
static std::string root;      // the samples root as handed to resolution
static std::string real_root;
static std::string real_linked;  // where the owner's link "out" leads

static void fail(const char *what, const char *name, const char *path) {
    fprintf(stderr, "sample_name_fuzz: %s\n  name: \"%s\"\n  path: \"%s\"\n", what, name, path);
    abort();
}

static void touch(const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    fclose(f);
}

static void remove_bank(void) {
    const std::string command = "rm -rf '" + top + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "sample_name_fuzz: could not remove %s\n", top.c_str());
}

static void make_bank(void) {
    std::string templ = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        exit(1);
    }
    top = templ;
    root = top + "/root";
    for (const char *dir : {"/root", "/root/bd", "/root/bd/sub.wav", "/root/hh27", "/outside", "/outside/deep"})
        mkdir((top + dir).c_str(), 0700);
    for (const char *file : {"/secret.wav", "/outside/ext.wav", "/outside/deep/x.wav", "/root/loose.wav",
                             "/root/bd/A.wav", "/root/bd/b.wav", "/root/bd/c.WAV", "/root/bd/notes.txt",
                             "/root/hh27/000_hh.wav"})
        touch(top + file);
    if (symlink("bd", (root + "/kit").c_str()) != 0 || symlink("../outside", (root + "/out").c_str()) != 0) {
        perror("symlink");
        exit(1);
    }
    char real[PATH_MAX];
    if (!realpath(root.c_str(), real)) exit(1);
    real_root = real;
    if (!realpath((top + "/outside").c_str(), real)) exit(1);
    real_linked = real;
    atexit(remove_bank);
}

static bool under(const std::string &path, const std::string &folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// Walks the components after the root as the words of a path: ".." may never
// climb above the root.
static bool lexically_under_root(const char *path) {
    if (strncmp(path, root.c_str(), root.size()) != 0 || path[root.size()] != '/') return false;
    int depth = 0;
    const char *p = path + root.size();
    while (*p) {
        while (*p == '/') p++;
        const char *end = strchr(p, '/');
        const size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) return false;
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            depth++;
        }
        p += n;
    }
    return true;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_init();
    make_bank();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A name as the /play handler hands it on: text up to its first NUL.
    char name[1024];
    const size_t n = size < sizeof name - 1 ? size : sizeof name - 1;
    memcpy(name, data, n);
    name[n] = '\0';

    char path[536];
    memset(path, 'x', sizeof path);
    const int ok = sample_bank_resolve_path(name, root.c_str(), path, sizeof path);
    log_clear();
    if (memchr(path, '\0', sizeof path) == nullptr) fail("an unterminated path", name, "");
    if (!ok) {
        if (path[0] != '\0') fail("a refused name left a path", name, path);
        return 0;
    }
    if (!lexically_under_root(path)) fail("a path that leaves the root as written", name, path);
    // A path that does not exist opens nothing; one that does must lead
    // inside the bank once its links are followed.
    char real[PATH_MAX];
    if (realpath(path, real) && !under(real, real_root) && !under(real, real_linked))
        fail("a path that leaves the root through its links", name, real);
    return 0;
}
