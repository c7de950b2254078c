// Watching the samples root for files and folders that change while Vorn
// runs: a thread of its own that follows the root and each of its folders
// with inotify (or, where inotify is missing or its watches run out, looks
// at them every few seconds), points the names whose files changed at their
// new content (sample_bank_refresh), and keeps a short record of which root
// entries changed for whoever shows the bank.
//
// Threads: sample_bank_watch_start, _stop and _mode run on the main thread;
// sample_bank_rescan on any thread, a signal handler's included (it stores a
// flag and writes to an eventfd, both safe there); the watcher thread does
// the rest. The change records are guarded by changes_lock; the flags and
// the rate are relaxed atomics.
#include "samples/samples.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "log/log.h"

namespace {

// What a folder watch and the root's watch ask to hear of: entries made,
// removed, moved in or out, written and closed, or given other times or
// rights (touch sets a time back), and the watched folder itself going.
constexpr uint32_t WATCH_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Changes are taken together once the root has been quiet this long (a copy
// of a kit is many events), but at the latest this long after the first.
constexpr int QUIET_MS = 50;
constexpr double LONGEST_WAIT = 0.5;
// Looking without inotify: at least this often apart, and never more than a
// twentieth of the time (a root of many folders takes a while to look at).
constexpr double POLL_SECONDS = 2.0;
constexpr double POLL_SHARE = 20.0;

int32_t watching = 0;             // 1 from start until the thread has ended; main thread
pthread_t watcher;
int32_t stop_requested = 0;       // relaxed atomics
int32_t rescan_requested = 0;
int32_t watch_rate = 0;
int32_t mode = SAMPLE_WATCH_OFF;
int wake_fd = -1;                 // an eventfd: stop and rescan wake the thread
char root[SAMPLE_PATH_SIZE] = "";
int use_inotify = 1;

pthread_mutex_t changes_lock = PTHREAD_MUTEX_INITIALIZER;
SampleChange changes[MAX_SAMPLE_CHANGES];  // a ring, by seq
uint64_t change_seq = 0;                   // the last record's; under changes_lock, read relaxed

// --- The change records -----------------------------------------------------

void record_change(const char *entry) {
    pthread_mutex_lock(&changes_lock);
    const uint64_t seq = change_seq + 1;
    SampleChange &c = changes[seq % MAX_SAMPLE_CHANGES];
    c.seq = seq;
    snprintf(c.entry, sizeof c.entry, "%s", entry);
    relaxed_store(change_seq, seq);
    pthread_mutex_unlock(&changes_lock);
}

// --- A set of root entries to look at -----------------------------------------

struct Pending {
    char **entries;
    int32_t count;
    int32_t capacity;
    int all;          // everything: a rescan, a lost event, the root itself changed
    double since;     // when the first of them came, monotonic seconds; 0 when none
};

void pending_add(Pending &p, const char *entry) {
    if (p.since == 0) p.since = monotonic_seconds();
    if (p.all) return;
    for (int32_t i = 0; i < p.count; i++)
        if (strcmp(p.entries[i], entry) == 0) return;
    if (p.count == p.capacity) {
        const int32_t grown = p.capacity ? p.capacity * 2 : 16;
        char **more = (char **)realloc(p.entries, (size_t)grown * sizeof(char *));
        if (!more) {
            p.all = 1;
            return;
        }
        p.entries = more;
        p.capacity = grown;
    }
    if (!(p.entries[p.count] = strdup(entry))) {
        p.all = 1;
        return;
    }
    p.count++;
}

void pending_all(Pending &p) {
    if (p.since == 0) p.since = monotonic_seconds();
    p.all = 1;
}

void pending_clear(Pending &p) {
    for (int32_t i = 0; i < p.count; i++) free(p.entries[i]);
    p.count = 0;
    p.all = 0;
    p.since = 0;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Points the names the changed entries may touch at what is there now,
// forgets what was told of missing names, and records the changes.
void take_changes(Pending &p) {
    const int32_t rate = relaxed_load(watch_rate);
    if (p.all) {
        if (rate > 0) sample_bank_refresh(root, rate, nullptr, -1);
        sample_bank_forget_notes();
        record_change("");
        pending_clear(p);
        return;
    }
    // A name looks for the folder its letters and digits name.
    char (*parts)[256] = (char (*)[256])calloc((size_t)(p.count > 0 ? p.count : 1), sizeof *parts);
    const char **folders = (const char **)calloc((size_t)(p.count > 0 ? p.count : 1), sizeof(char *));
    int32_t n = 0;
    if (parts && folders) {
        for (int32_t i = 0; i < p.count; i++) {
            size_t k = 0;
            while (k < 255 && is_alnum(p.entries[i][k])) k++;
            memcpy(parts[n], p.entries[i], k);
            parts[n][k] = '\0';
            folders[n] = parts[n];
            n++;
        }
        if (rate > 0) sample_bank_refresh(root, rate, folders, n);
    } else if (rate > 0) {
        sample_bank_refresh(root, rate, nullptr, -1);
    }
    free(parts);
    free(folders);
    sample_bank_forget_notes();
    for (int32_t i = 0; i < p.count; i++) record_change(p.entries[i]);
    pending_clear(p);
}

// Waits up to ms (-1: without end) for fd or the wake, and takes a wake:
// returns 1 when fd is readable.
int wait_for(int fd, int ms) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(fds, fd >= 0 ? 2 : 1, ms);
    if (n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t value;
        if (read(wake_fd, &value, sizeof value) < 0) {
            // Nothing to take: another read got it first.
        }
    }
    return n > 0 && fd >= 0 && (fds[1].revents & POLLIN);
}

// --- inotify ------------------------------------------------------------------

// Which folder each watch descriptor stands for, by descriptor (the kernel
// hands them out counting up).
struct Watches {
    char **names;      // by wd; nullptr where none
    int32_t size;
    int32_t count;
    int root_wd;
};

void watches_set(Watches &w, int wd, const char *name) {
    if (wd < 0) return;
    if (wd >= w.size) {
        int32_t grown = w.size ? w.size : 64;
        while (grown <= wd) grown *= 2;
        char **more = (char **)realloc(w.names, (size_t)grown * sizeof(char *));
        if (!more) return;
        memset(more + w.size, 0, (size_t)(grown - w.size) * sizeof(char *));
        w.names = more;
        w.size = grown;
    }
    if (!w.names[wd]) w.count++;
    free(w.names[wd]);
    w.names[wd] = strdup(name);
}

void watches_drop(Watches &w, int wd) {
    if (wd < 0 || wd >= w.size || !w.names[wd]) return;
    free(w.names[wd]);
    w.names[wd] = nullptr;
    w.count--;
}

void watches_free(Watches &w) {
    for (int32_t i = 0; i < w.size; i++) free(w.names[i]);
    free(w.names);
    w = {};
}

// Watches one folder of the root. 0 when the kernel allows no more watches
// (or the folder has gone meanwhile, which is not a reason to stop).
int watch_folder(int fd, Watches &w, const char *name) {
    char path[SAMPLE_PATH_SIZE + 256];
    snprintf(path, sizeof path, "%s/%s", root, name);
    // A folder watched already (under another name, or a link to it) keeps
    // its descriptor.
    const int wd = inotify_add_watch(fd, path, WATCH_EVENTS | IN_ONLYDIR);
    if (wd < 0) return errno == ENOSPC || errno == ENOMEM ? 0 : 1;
    const bool known = wd < w.size && w.names[wd];
    if (!known && w.count >= MAX_WATCHED_FOLDERS) {
        inotify_rm_watch(fd, wd);
        return 0;
    }
    watches_set(w, wd, name);
    return 1;
}

// Watches the root and each of its folders. 0 when inotify cannot follow
// them all (the reason logged).
int watch_all(int fd, Watches &w) {
    w.root_wd = inotify_add_watch(fd, root, WATCH_EVENTS | IN_ONLYDIR);
    if (w.root_wd < 0) {
        log_message(0, "cannot watch the samples root %s for changes (%s): it is looked at every few seconds "
                       "instead\n", root, strerror(errno));
        return 0;
    }
    RootListing listing;
    if (sample_bank_list_root(root, &listing, nullptr) < 0) {
        // Listed or not, the root's own watch sees folders come.
        return 1;
    }
    int ok = 1;
    for (int32_t i = 0; i < listing.folder_count && ok; i++) ok = watch_folder(fd, w, listing.folders[i]);
    if (!ok)
        log_message(0, "the samples root %s holds %d folders, more than the %d that are watched for changes: "
                       "they are looked at every few seconds instead\n",
                    root, listing.folder_count, w.count < MAX_WATCHED_FOLDERS ? w.count : MAX_WATCHED_FOLDERS);
    root_listing_free(&listing);
    return ok;
}

// Follows the root with inotify until stopped. Returns 0 when it has to give
// way to polling (its watches ran out), 1 when stopped.
int follow_with_inotify(void) {
    // A root that is not there (yet) has nothing to watch; looking every few
    // seconds sees it come.
    struct stat status;
    if (stat(root, &status) != 0 || !S_ISDIR(status.st_mode)) return 0;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log_message(0, "cannot watch the samples root %s for changes (%s): it is looked at every few seconds "
                       "instead\n", root, strerror(errno));
        return 0;
    }
    Watches w = {};
    if (!watch_all(fd, w)) {
        watches_free(w);
        close(fd);
        return 0;
    }
    // What changed before the watches were in place is found by looking.
    const int32_t rate = relaxed_load(watch_rate);
    if (rate > 0) sample_bank_refresh(root, rate, nullptr, -1);
    relaxed_store(mode, (int32_t)SAMPLE_WATCH_INOTIFY);
    Pending p = {};
    alignas(inotify_event) char buffer[64 * 1024];
    int result = 1;
    while (!relaxed_load(stop_requested)) {
        if (relaxed_load(rescan_requested)) {
            relaxed_store(rescan_requested, 0);
            // Folders may have come that no event told of: watch them too.
            RootListing listing;
            if (sample_bank_list_root(root, &listing, nullptr) >= 0) {
                for (int32_t i = 0; i < listing.folder_count && result; i++)
                    if (!watch_folder(fd, w, listing.folders[i])) result = 0;
                root_listing_free(&listing);
            }
            pending_all(p);
            take_changes(p);
            if (!result) break;
            continue;
        }
        int ms = -1;
        if (p.since > 0) {
            const double left = LONGEST_WAIT - (monotonic_seconds() - p.since);
            ms = left <= 0 ? 0 : (left * 1000 < QUIET_MS ? (int)(left * 1000) : QUIET_MS);
        }
        if (!wait_for(fd, ms)) {
            // Quiet for a while, or waited long enough: take what came.
            if (p.since > 0 && (ms >= 0)) take_changes(p);
            continue;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        for (ssize_t at = 0; got > 0 && at < got;) {
            const inotify_event *e = (const inotify_event *)(const void *)(buffer + at);
            at += (ssize_t)sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                pending_all(p);
                continue;
            }
            if (e->wd == w.root_wd) {
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    // The root itself went: everything is gone.
                    pending_all(p);
                    continue;
                }
                if (e->len == 0) continue;
                if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && !watch_folder(fd, w, e->name))
                    result = 0;
                pending_add(p, e->name);
                continue;
            }
            const char *folder = e->wd >= 0 && e->wd < w.size ? w.names[e->wd] : nullptr;
            if (!folder) continue;
            char name[256];
            snprintf(name, sizeof name, "%s", folder);
            if (e->mask & IN_IGNORED) watches_drop(w, e->wd);
            pending_add(p, name);
        }
        if (!result) {
            log_message(0, "the samples root %s holds more folders than are watched for changes (%d): they are "
                           "looked at every few seconds instead\n",
                        root, MAX_WATCHED_FOLDERS);
            take_changes(p);
            break;
        }
    }
    pending_clear(p);
    free(p.entries);
    watches_free(w);
    close(fd);
    return result;
}

// --- Looking every few seconds ----------------------------------------------------

// A folder of the root as last seen.
struct Seen {
    char *name;
    SampleFile file;
};

void seen_free(Seen *seen, int32_t count) {
    for (int32_t i = 0; i < count; i++) free(seen[i].name);
    free(seen);
}

// The root's folders now, each with what stat says of it; nullptr with
// *count -1 when the root cannot be listed.
Seen *look(int32_t *count) {
    RootListing listing;
    *count = sample_bank_list_root(root, &listing, &stop_requested);
    if (*count < 0) return nullptr;
    Seen *seen = (Seen *)calloc((size_t)(*count > 0 ? *count : 1), sizeof(Seen));
    if (!seen) {
        root_listing_free(&listing);
        *count = -1;
        return nullptr;
    }
    for (int32_t i = 0; i < *count; i++) {
        char path[SAMPLE_PATH_SIZE + 256];
        snprintf(path, sizeof path, "%s/%s", root, listing.folders[i]);
        sample_file_identify(path, &seen[i].file);
        seen[i].name = listing.folders[i];
        listing.folders[i] = nullptr;
    }
    root_listing_free(&listing);
    return seen;
}

// Names, in the order byte order sorts them, that one listing has and the
// other has not, or that changed, into p.
void compare(const Seen *before, int32_t b, const Seen *now, int32_t n, Pending &p) {
    int32_t i = 0, j = 0;
    while (i < b || j < n) {
        const int order = i == b ? 1 : j == n ? -1 : strcmp(before[i].name, now[j].name);
        if (order < 0) {
            pending_add(p, before[i++].name);
        } else if (order > 0) {
            pending_add(p, now[j++].name);
        } else {
            if (!sample_file_same(&before[i].file, &now[j].file)) pending_add(p, now[j].name);
            i++;
            j++;
        }
    }
}

// Looks at the root every few seconds until stopped: folders that come,
// go or change (a file added or removed changes its folder's times), and
// every name the bank knows (sample_bank_refresh), which finds files
// rewritten in place by their size, times and inode.
void follow_by_looking(void) {
    int32_t count = 0;
    Seen *seen = look(&count);
    const int32_t rate = relaxed_load(watch_rate);
    if (rate > 0) sample_bank_refresh(root, rate, nullptr, -1);
    relaxed_store(mode, (int32_t)SAMPLE_WATCH_POLL);
    Pending p = {};
    while (!relaxed_load(stop_requested)) {
        const double began = monotonic_seconds();
        if (relaxed_load(rescan_requested)) {
            relaxed_store(rescan_requested, 0);
            pending_all(p);
        }
        int32_t now_count = 0;
        Seen *now = look(&now_count);
        if ((now_count < 0) != (count < 0)) pending_all(p);
        if (now && seen) compare(seen, count, now, now_count, p);
        seen_free(seen, count > 0 ? count : 0);
        seen = now;
        count = now_count;
        const int32_t now_rate = relaxed_load(watch_rate);
        // Names whose files were rewritten where they are: their folders'
        // times say nothing of that.
        if (p.since == 0 && now_rate > 0 && sample_bank_refresh(root, now_rate, nullptr, -1) > 0)
            sample_bank_forget_notes();
        if (p.since > 0) take_changes(p);
        const double took = monotonic_seconds() - began;
        const double pause = took * POLL_SHARE > POLL_SECONDS ? took * POLL_SHARE : POLL_SECONDS;
        wait_for(-1, (int)(pause * 1000));
    }
    seen_free(seen, count > 0 ? count : 0);
    pending_clear(p);
    free(p.entries);
}

void *watcher_main(void *) {
    if (!use_inotify || !follow_with_inotify()) {
        if (!relaxed_load(stop_requested)) follow_by_looking();
    }
    return nullptr;
}

}  // namespace

int sample_bank_watch_start(const char *samples_root, int32_t rate, int flags) {
    const int inotify = !(flags & SAMPLE_WATCH_NO_INOTIFY);
    if (watching) {
        if (strcmp(root, samples_root) == 0 && inotify == use_inotify) {
            // A rate once given stays: a view that only lists asks with 0.
            if (rate > 0) relaxed_store(watch_rate, rate);
            return 1;
        }
        sample_bank_watch_stop();
    }
    snprintf(root, sizeof root, "%s", samples_root);
    use_inotify = inotify;
    relaxed_store(watch_rate, rate);
    relaxed_store(stop_requested, 0);
    relaxed_store(rescan_requested, 0);
    relaxed_store(mode, (int32_t)SAMPLE_WATCH_OFF);
    if (wake_fd < 0) wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        log_message(0, "cannot watch the samples root %s for changes: %s\n", root, strerror(errno));
        return 0;
    }
    // The thread takes no signals: they stay with the threads that handle them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int created = pthread_create(&watcher, nullptr, watcher_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
        log_message(0, "cannot watch the samples root %s for changes: no thread\n", root);
        return 0;
    }
    watching = 1;
    return 1;
}

void sample_bank_watch_stop(void) {
    if (!watching) return;
    relaxed_store(stop_requested, 1);
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
        // The counter is full: the thread is awake anyway.
    }
    pthread_join(watcher, nullptr);
    watching = 0;
    relaxed_store(mode, (int32_t)SAMPLE_WATCH_OFF);
}

int sample_bank_watch_mode(void) { return relaxed_load(mode); }

void sample_bank_rescan(void) {
    relaxed_store(rescan_requested, 1);
    const uint64_t one = 1;
    if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0) {
        // Full or not made: the flag is seen at the next wake.
    }
}

uint64_t sample_bank_change_count(void) { return relaxed_load(change_seq); }

int32_t sample_bank_changes(uint64_t *seen, SampleChange *out, int32_t max) {
    pthread_mutex_lock(&changes_lock);
    const uint64_t last = change_seq;
    const uint64_t since = *seen;
    *seen = last;
    int32_t n = 0;
    // Too many to tell, or some already overwritten: everything.
    if (last - since > (uint64_t)max || last - since > (uint64_t)MAX_SAMPLE_CHANGES) n = -1;
    for (uint64_t seq = since + 1; n >= 0 && seq <= last; seq++) {
        const SampleChange &c = changes[seq % MAX_SAMPLE_CHANGES];
        if (c.entry[0] == '\0') n = -1;
        else out[n++] = c;
    }
    pthread_mutex_unlock(&changes_lock);
    return n;
}
