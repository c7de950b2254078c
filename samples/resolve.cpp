// Sample name resolution ("bd:3" is file 3 of folder bd, in byte order of the
// folder's WAV names) and the listing of a folder's WAV files.
//
// Threads: no state is kept between calls, so several workers and the
// start-up thread resolve at once without a lock.

#include "samples/samples.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <cerrno>
#include <sys/stat.h>

#include "log/log.h"

// A file system name is at most 255 bytes, so a longer folder part cannot
// name a folder.
static constexpr size_t MAX_FOLDER_PART = 255;
// Resolved paths are cut silently: 535 characters when the name has a folder
// part, 254 when it has none.
static constexpr size_t FOLDER_PATH_LIMIT = 535;
static constexpr size_t PLAIN_PATH_LIMIT = 254;

static int is_wav_name(const char *name) {
    const size_t n = strlen(name);
    return n > 4 && strcasecmp(name + n - 4, ".wav") == 0;
}

static int by_collation(const void *a, const void *b) {
    return strcoll(*(const char *const *)a, *(const char *const *)b);
}

void wav_listing_free(WavListing *listing) {
    if (!listing) return;
    for (int32_t i = 0; i < listing->count; i++) free(listing->names[i]);
    free(listing->names);
    listing->names = nullptr;
    listing->count = 0;
}

int32_t sample_bank_list_folder(const char *folder, WavListing *listing) {
    listing->names = nullptr;
    listing->count = 0;
    DIR *dir = opendir(folder);
    if (!dir) return -1;
    int32_t capacity = 0;
    while (struct dirent *entry = readdir(dir)) {
        // Only the name counts, never the kind of entry: a folder named
        // loop.wav is listed like a file and fails later, when it is opened.
        if (!is_wav_name(entry->d_name)) continue;
        if (listing->count == capacity) {
            const int32_t grown = capacity ? capacity * 2 : 16;
            char **names = (char **)realloc(listing->names, (size_t)grown * sizeof(char *));
            if (!names) goto out_of_memory;
            listing->names = names;
            capacity = grown;
        }
        if (!(listing->names[listing->count] = strdup(entry->d_name))) goto out_of_memory;
        listing->count++;
    }
    closedir(dir);
    // Vorn never changes the locale, so this is plain byte order.
    if (listing->count > 1) qsort(listing->names, (size_t)listing->count, sizeof(char *), by_collation);
    return listing->count;

out_of_memory:
    closedir(dir);
    wav_listing_free(listing);
    return -1;
}

// Appends a copy of text to a growing list. 0 when memory runs out.
static int push_name(char ***names, int32_t *count, int32_t *capacity, const char *text) {
    if (*count == *capacity) {
        const int32_t grown = *capacity ? *capacity * 2 : 16;
        char **more = (char **)realloc(*names, (size_t)grown * sizeof(char *));
        if (!more) return 0;
        *names = more;
        *capacity = grown;
    }
    if (!((*names)[*count] = strdup(text))) return 0;
    (*count)++;
    return 1;
}

void root_listing_free(RootListing *listing) {
    for (int32_t i = 0; i < listing->folder_count; i++) free(listing->folders[i]);
    for (int32_t i = 0; i < listing->problem_count; i++) free(listing->problems[i]);
    free(listing->folders);
    free(listing->problems);
    *listing = {};
}

int32_t sample_bank_list_root(const char *root, RootListing *listing, const int32_t *cancel) {
    *listing = {};
    struct stat status;
    if (stat(root, &status) != 0) {
        listing->error = errno;
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        listing->error = ENOTDIR;
        return -1;
    }
    DIR *dir = opendir(root);
    if (!dir) {
        listing->error = errno;
        return -1;
    }
    int32_t folder_capacity = 0, problem_capacity = 0;
    const int fd = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        // Whoever waits for a listing it no longer needs can stop it.
        if (cancel && std::atomic_ref<const int32_t>(*cancel).load(std::memory_order_relaxed)) {
            listing->error = ECANCELED;
            break;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        bool folder = entry->d_type == DT_DIR;
        // A link, or a file system that does not say: looked at, links
        // followed, as a resolution follows them.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat target;
            if (fstatat(fd, name, &target, 0) != 0) {
                char problem[600];
                snprintf(problem, sizeof problem, "%s: %s", name, strerror(errno));
                if (!push_name(&listing->problems, &listing->problem_count, &problem_capacity, problem)) goto out_of_memory;
                continue;
            }
            folder = S_ISDIR(target.st_mode);
        }
        if (folder && !push_name(&listing->folders, &listing->folder_count, &folder_capacity, name)) goto out_of_memory;
    }
    closedir(dir);
    if (listing->error) {
        root_listing_free(listing);
        listing->error = ECANCELED;
        return -1;
    }
    if (listing->folder_count > 1)
        qsort(listing->folders, (size_t)listing->folder_count, sizeof(char *), by_collation);
    return listing->folder_count;

out_of_memory:
    closedir(dir);
    root_listing_free(listing);
    listing->error = ENOMEM;
    return -1;
}

// True when some "/"-separated component of name is exactly "..". Such a
// name, joined to the root as a path, could reach files outside it.
static int has_parent_component(const char *name) {
    const char *p = name;
    while (*p) {
        const char *end = strchr(p, '/');
        const size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return 1;
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

static int is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Hands the cut path out, unless the cut has left something that is not
// under the root: a root so long that the cut eats into it, or a name cut
// just after "..".
static int hand_out(const char *cut, const char *root, const char *name, char *path, size_t size) {
    const size_t root_len = strlen(root);
    if (strncmp(cut, root, root_len) != 0 || cut[root_len] != '/' || has_parent_component(cut + root_len + 1)) {
        log_message(0, "refusing sample name %s: it leads outside the samples folder\n", name);
        return 0;
    }
    snprintf(path, size, "%s", cut);
    return 1;
}

int sample_bank_resolve_path(const char *name, const char *root, char *path, size_t size) {
    return sample_bank_resolve(name, root, path, size, nullptr);
}

int sample_bank_resolve(const char *name, const char *root, char *path, size_t size, SampleResolution *how) {
    return sample_bank_resolve_cached(name, root, path, size, how, nullptr);
}

void sample_folder_cache_free(SampleFolderCache *cache) {
    if (cache->valid) wav_listing_free(&cache->listing);
    cache->valid = 0;
}

// The listing of folder, from cache when it holds that folder's, else read
// (and kept there when there is a cache). Returns the count as
// sample_bank_list_folder does; *listing is the caller's to free only
// without a cache.
static int32_t list_through(const char *folder, SampleFolderCache *cache, WavListing *listing) {
    if (!cache) return sample_bank_list_folder(folder, listing);
    if (!cache->valid || strcmp(cache->folder, folder) != 0) {
        sample_folder_cache_free(cache);
        snprintf(cache->folder, sizeof cache->folder, "%s", folder);
        cache->count = sample_bank_list_folder(folder, &cache->listing);
        cache->valid = 1;
    }
    *listing = cache->listing;
    return cache->count;
}

int sample_bank_resolve_cached(const char *name, const char *root, char *path, size_t size, SampleResolution *how,
                               SampleFolderCache *cache) {
    if (size > 0) path[0] = '\0';
    if (!name) name = "";
    if (!root) root = "";
    SampleResolution unused;
    if (!how) how = &unused;
    *how = {};
    how->file_count = -1;
    // Checked before anything is listed or opened.
    if (has_parent_component(name)) {
        log_message(0, "refusing sample name %s: it leads outside the samples folder\n", name);
        return 0;
    }

    char cut[FOLDER_PATH_LIMIT + 1];
    size_t folder_len = 0;
    while (is_ascii_alnum(name[folder_len])) folder_len++;
    if (folder_len == 0) {
        how->plain = 0;
        snprintf(cut, PLAIN_PATH_LIMIT + 1, "%s/%s", root, name);
        return hand_out(cut, root, name, path, size);
    }
    // Too long to be a folder: resolved like a folder that is missing.
    if (folder_len > MAX_FOLDER_PART) {
        snprintf(cut, FOLDER_PATH_LIMIT + 1, "%s/%s", root, name);
        return hand_out(cut, root, name, path, size);
    }

    char folder_part[MAX_FOLDER_PART + 1];
    memcpy(folder_part, name, folder_len);
    folder_part[folder_len] = '\0';
    snprintf(how->folder, sizeof how->folder, "%s", folder_part);
    int index = 0;
    const char *rest = name + folder_len;
    how->plain = *rest == '\0';
    if (*rest == '/' || *rest == ':') {
        while (*rest == '/' || *rest == ':') rest++;
        if (sscanf(rest, "%d", &index) != 1) index = 0;
        how->plain = 1;
    }
    how->index = index;

    char folder[FOLDER_PATH_LIMIT + 1];
    snprintf(folder, sizeof folder, "%s/%s", root, folder_part);
    WavListing listing;
    const int32_t n = list_through(folder, cache, &listing);
    how->file_count = n;
    if (n <= 0) {
        snprintf(cut, sizeof cut, "%s/%s", root, name);
        return hand_out(cut, root, name, path, size);
    }
    // A true modulo, so a negative index counts back from the last name.
    const int32_t pick = (int32_t)(((int64_t)index % n + n) % n);
    how->pick = pick;
    snprintf(cut, sizeof cut, "%s/%s/%s", root, folder_part, listing.names[pick]);
    if (!cache) wav_listing_free(&listing);
    return hand_out(cut, root, name, path, size);
}

void sample_bank_shown_path(const char *path, char *shown, size_t size) {
    if (size == 0) return;
    size_t n = 0;
    for (const char *p = path ? path : ""; *p && n + 1 < size; p++) {
        // The file system reads "a//b" as "a/b"; so does the reader.
        if (*p == '/' && n > 0 && shown[n - 1] == '/') continue;
        shown[n++] = *p;
    }
    shown[n] = '\0';
}
