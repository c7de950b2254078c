// Listing a samples root, matching it to what the bank holds, and the text
// of --list-samples.
#include "app/samples_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string shown_name(const std::string &name) {
    // Each byte may become four.
    std::vector<char> shown(name.size() * 4 + 1);
    // The buffer is sized for the worst case plus the terminating null: a 3-byte name gets 13
    // bytes.
    sample_bank_shown_name(name.c_str(), shown.data(), shown.size());
    return shown.data();
}

// True for a non-empty name made up solely of ASCII letters and digits: "808bd" passes, "my-kit"
// does not. The explicit ranges keep the answer independent of the locale.
bool plain(const std::string &name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::string lower_case(std::string text) {
    // The cast matters for bytes above 127: passing a negative char to tolower is undefined.
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

// Words the errno of a failed root listing; list_bank keeps ECANCELED out of here, since a
// cancelled listing is not an error.
std::string root_error(const std::string &root, int error) {
    switch (error) {
    case ENOENT: return "the samples root " + root + " does not exist";
    case ENOTDIR: return "the samples root " + root + " is not a folder";
    default: return "cannot read the samples root " + root + ": " + strerror(error);
    }
}

// The WAV files of folder (a path) into f, with what stat says of each when
// asked. The folder's problem when it cannot be listed.
void list_files(const std::string &folder, bool identities, BankFolder &f) {
    WavListing wavs;
    // Cleared first, so that a failure that sets no errno gets the general text below rather than
    // the message of some earlier call.
    errno = 0;
    const int32_t n = sample_bank_list_folder(folder.c_str(), &wavs);
    f.files.clear();
    f.problem.clear();
    if (n < 0) {
        f.problem = errno ? strerror(errno) : "cannot be listed";
        f.lower = lower_case(f.name);
        return;
    }
    f.files.resize((size_t)n);
    std::string lower = lower_case(f.name);
    for (int32_t i = 0; i < n; i++) {
        BankFile &file = f.files[(size_t)i];
        // The raw name is kept because paths are built from it; the shown form is for display
        // only.
        file.name = wavs.names[i];
        file.shown = shown_name(file.name);
        if (identities) sample_file_identify((folder + "/" + file.name).c_str(), &file.file);
        // f.lower gathers the folder's name and its file names in lower case: folder "BD" holding
        // "Kick.wav" gives "bd/kick.wav". A folder that cannot be listed has just its own name
        // there.
        lower += "/" + lower_case(file.name);
    }
    f.lower = std::move(lower);
    wav_listing_free(&wavs);
}

// Makes an entry without files; list_files fills those in. The empty name stands for the root
// itself, which gets a fixed text to show and is not nameable, as plain("") is false.
BankFolder folder_named(const std::string &name) {
    BankFolder f;
    f.name = name;
    f.shown = name.empty() ? "(files in the root)" : shown_name(name);
    f.nameable = plain(name);
    return f;
}

// A null flag means the work cannot be cancelled. Relaxed order is enough, as the flag is read for
// its own value and guards no other data.
bool cancelled(const int32_t *cancel) {
    return cancel && std::atomic_ref<const int32_t>(*cancel).load(std::memory_order_relaxed);
}

// The identity of a file, as a key.
struct Key {
    SampleFile f;
    bool operator==(const Key &o) const { return sample_file_same(&f, &o.f) != 0; }
};
// Keys that compare equal must hash equal, so this may mix in only fields that sample_file_same
// compares. Adding another field here without that would make lookups miss files that match.
struct KeyHash {
    size_t operator()(const Key &k) const {
        uint64_t h = k.f.inode * 0x9E3779B97F4A7C15ull;
        h ^= k.f.device + 0x7F4A7C15ull + (h << 6) + (h >> 2);
        h ^= (uint64_t)k.f.size + (h << 6) + (h >> 2);
        h ^= (uint64_t)k.f.modified_ns + (h << 6) + (h >> 2);
        h ^= (uint64_t)k.f.changed_ns + (h << 6) + (h >> 2);
        return (size_t)h;
    }
};

}  // namespace

// Binary search for a folder's index, or -1. It needs folders in strcmp order with the root entry,
// if present, at index 0. With "", "bd", "sn", looking for "cp" starts at lo 1, narrows to index
// 2, finds "sn" there and returns -1.
int32_t BankListing::find(const std::string &name) const {
    // The root's own files ("") come first; the rest are in byte order.
    size_t lo = 0, hi = folders.size();
    if (name.empty()) return !folders.empty() && folders[0].name.empty() ? 0 : -1;
    if (!folders.empty() && folders[0].name.empty()) lo = 1;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (strcmp(folders[mid].name.c_str(), name.c_str()) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < folders.size() && folders[lo].name == name ? (int32_t)lo : -1;
}

// Recomputes both totals from folders, so it must run after any change to them. The root's own
// files count as WAV files but not as a sample folder, and neither does a folder without WAV
// files.
void BankListing::count() {
    sample_folders = 0;
    wav_files = 0;
    for (const BankFolder &f : folders) {
        wav_files += (int32_t)f.files.size();
        if (!f.name.empty() && !f.files.empty()) sample_folders++;
    }
}

// Lists the whole root. A failure to read the root gives an error and no folders; cancelling part
// way gives cancelled with the folders listed so far, still counted.
BankListing list_bank(const fs::path &root, bool identities, const int32_t *cancel, std::atomic<int32_t> *progress) {
    BankListing out;
    out.root = root;
    const std::string r = root.string();
    RootListing listing;
    if (sample_bank_list_root(r.c_str(), &listing, cancel) < 0) {
        if (listing.error == ECANCELED)
            out.cancelled = true;
        else
            out.error = root_error(r, listing.error);
        return out;
    }
    for (int32_t i = 0; i < listing.problem_count; i++) out.problems.push_back(shown_name(listing.problems[i]));
    // One more than the folder count leaves room for the root's own entry.
    out.folders.reserve((size_t)listing.folder_count + 1);
    BankFolder own = folder_named("");
    list_files(r, identities, own);
    // The root entry exists only when it has files, and goes in first, where find looks for it.
    // The folders after it keep the order of the root listing, which find needs to be byte order.
    if (!own.files.empty()) out.folders.push_back(std::move(own));
    for (int32_t i = 0; i < listing.folder_count; i++) {
        if (cancelled(cancel)) {
            out.cancelled = true;
            break;
        }
        BankFolder f = folder_named(listing.folders[i]);
        list_files(r + "/" + f.name, identities, f);
        out.folders.push_back(std::move(f));
        // Counts a folder once it has been listed; the root's own files are not counted.
        if (progress) progress->fetch_add(1, std::memory_order_relaxed);
    }
    root_listing_free(&listing);
    out.count();
    return out;
}

// Brings one entry of the root up to date without listing the others again. It works on a copy, so
// the listing passed in stays as it was.
BankListing relist_entry(const BankListing &listing, const std::string &entry, bool identities) {
    BankListing out = listing;
    const std::string r = listing.root.string();
    const std::string path = r + "/" + entry;
    std::error_code ec;
    // With an error code given, a path that has vanished yields false instead of an exception, and
    // so takes the removal branch.
    const bool folder = fs::is_directory(path, ec);
    const int32_t at = out.find(entry);
    if (folder) {
        BankFolder f = folder_named(entry);
        list_files(path, identities, f);
        if (at >= 0) {
            out.folders[(size_t)at] = std::move(f);
        } else {
            // In its place by byte order, after the root's own files.
            auto first = out.folders.begin() + (!out.folders.empty() && out.folders[0].name.empty() ? 1 : 0);
            auto place = std::lower_bound(first, out.folders.end(), entry, [](const BankFolder &a, const std::string &b) {
                return strcmp(a.name.c_str(), b.c_str()) < 0;
            });
            out.folders.insert(place, std::move(f));
        }
    } else if (at >= 0) {
        // A listed folder that is gone, or is now a plain file, loses its entry. The root's own
        // files are then listed again as well, because a missing path does not tell whether it was
        // a file or a folder.
        out.folders.erase(out.folders.begin() + at);
    }
    // A file directly in the root, come or gone: the root's own files again.
    if (!folder) {
        BankFolder own = folder_named("");
        list_files(r, identities, own);
        const int32_t have = out.find("");
        if (have >= 0 && own.files.empty())
            out.folders.erase(out.folders.begin());
        else if (have >= 0)
            out.folders[0] = std::move(own);
        else if (!own.files.empty())
            out.folders.insert(out.folders.begin(), std::move(own));
    }
    out.count();
    return out;
}

// Takes one snapshot of the bank and matches it to the listing by file identity, not by path. The
// listing must have been made with identities, or its files cannot be matched. files, loaded and
// folder_bytes run parallel to listing.folders.
BankStates bank_states(const BankListing &listing) {
    BankStates out;
    auto bank = std::make_unique<SampleBankStates>();
    sample_bank_states(bank.get());
    out.generation = bank->generation;
    out.total_bytes = bank->bytes;
    out.loading = bank->loading_count;

    // What the bank knows of each file, by identity: later entries stand
    // over earlier ones.
    struct Known {
        FileState state;
        int64_t bytes;
        int32_t reason;
    };
    std::unordered_map<Key, Known, KeyHash> known;
    known.reserve((size_t)(bank->sample_count + bank->loading_count + bank->refused_count));
    for (int32_t i = 0; i < bank->refused_count; i++) {
        out.reasons.push_back(bank->refused[i].reason);
        // The reason is kept as an index into out.reasons; the other states carry -1.
        known[Key{bank->refused[i].file}] = {FileState::refused, 0, (int32_t)out.reasons.size() - 1};
    }
    for (int32_t i = 0; i < bank->sample_count; i++) {
        const Sample *s = bank->samples[i];
        known[Key{s->file}] = {FileState::loaded, sample_bank_sample_bytes(s), -1};
    }
    // Entered last, so a file being loaded again shows as loading with 0 bytes even if the bank
    // still holds a Sample of it.
    for (int32_t i = 0; i < bank->loading_count; i++) known[Key{bank->loading[i]}] = {FileState::loading, 0, -1};

    out.files.resize(listing.folders.size());
    out.loaded.assign(listing.folders.size(), 0);
    out.folder_bytes.assign(listing.folders.size(), 0);
    std::unordered_map<Key, int32_t, KeyHash> folder_by_file;
    for (size_t f = 0; f < listing.folders.size(); f++) {
        const BankFolder &folder = listing.folders[f];
        out.files[f].resize(folder.files.size());
        for (size_t k = 0; k < folder.files.size(); k++) {
            const Key key{folder.files[k].file};
            // An inode of 0 counts as no identity: the file keeps its default status and claims no
            // Sample.
            if (key.f.inode == 0) continue;
            // If one file appears in two folders, as a hard link can, the later folder gets its
            // Sample, while loaded and folder_bytes count it in both.
            folder_by_file[key] = (int32_t)f;
            const auto it = known.find(key);
            if (it == known.end()) continue;
            FileStatus &status = out.files[f][k];
            status.state = it->second.state;
            status.bytes = it->second.bytes;
            status.reason = it->second.reason;
            if (status.state == FileState::loaded) {
                out.loaded[f]++;
                out.folder_bytes[f] += status.bytes;
            }
        }
    }
    // The folder each Sample belongs to: its file's, or, for the old content
    // of a file changed since, the folder its path names.
    std::vector<char> root((size_t)SAMPLE_PATH_SIZE);
    sample_bank_shown_path(listing.root.string().c_str(), root.data(), root.size());
    std::string prefix = root.data();
    // The closing slash keeps root "/s" from matching a path such as "/s2/bd/a.wav".
    if (prefix.empty() || prefix.back() != '/') prefix += "/";
    for (int32_t i = 0; i < bank->sample_count; i++) {
        const Sample *s = bank->samples[i];
        const auto it = folder_by_file.find(Key{s->file});
        if (it != folder_by_file.end()) {
            out.folder_of[s] = it->second;
            continue;
        }
        const std::string path = s->path;
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = path.substr(prefix.size());
        const size_t slash = rest.find('/');
        // With prefix "/s/", "/s/bd/old.wav" leaves "bd/old.wav" and looks up "bd"; "/s/kick.wav"
        // has no further slash and looks up the root entry. A Sample whose folder is not listed
        // gets no entry in folder_of.
        const int32_t f = listing.find(slash == std::string::npos ? "" : rest.substr(0, slash));
        if (f >= 0) out.folder_of[s] = f;
    }
    return out;
}

// Megabytes get one decimal, kilobytes are rounded up to whole ones: 1536 bytes gives "2 KB",
// 1572864 gives "1.5 MB".
std::string memory_text(int64_t bytes) {
    char text[32];
    if (bytes >= 1024 * 1024)
        snprintf(text, sizeof text, "%.1f MB", (double)bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024)
        snprintf(text, sizeof text, "%lld KB", (long long)((bytes + 1023) / 1024));
    else
        snprintf(text, sizeof text, "%lld B", (long long)bytes);
    return text;
}

// Returns 1 when the root cannot be listed, else 0, even if entries were skipped or single folders
// failed. Problems go to err, so out holds just the listing.
int print_sample_listing(const fs::path &root, const std::string &origin, bool verbose, FILE *out, FILE *err) {
    const BankListing listing = list_bank(root, false);
    if (!listing.error.empty()) {
        fprintf(err, "vorn: %s\n", listing.error.c_str());
        return 1;
    }
    for (const std::string &problem : listing.problems) fprintf(err, "vorn: skipped %s\n", problem.c_str());
    fprintf(out, "samples root %s%s%s%s: %d sample folder%s, %d WAV file%s\n", root.string().c_str(),
            origin.empty() ? "" : " (", origin.c_str(), origin.empty() ? "" : ")", listing.sample_folders,
            listing.sample_folders == 1 ? "" : "s", listing.wav_files, listing.wav_files == 1 ? "" : "s");
    size_t width = 0;
    // The cap limits the padding, not the names: a name longer than 24 bytes is printed whole and
    // pushes its own row out of line.
    for (const BankFolder &f : listing.folders) width = std::max(width, std::min<size_t>(f.shown.size(), 24));
    for (const BankFolder &f : listing.folders) {
        fprintf(out, "%-*s  %zu", (int)width, f.shown.c_str(), f.files.size());
        if (!f.problem.empty())
            fprintf(out, "  (cannot be listed: %s)", f.problem.c_str());
        else if (f.name.empty())
            fprintf(out, "  (each played by its file name)");
        else if (!f.nameable)
            fprintf(out, "  (cannot be named: a /play names a folder by letters and digits)");
        fputc('\n', out);
        if (!verbose) continue;
        // Files in a folder are numbered from 0 by their place in the list; the root's own files
        // get no number, being played by name.
        for (size_t k = 0; k < f.files.size(); k++) {
            if (f.name.empty())
                fprintf(out, "      %s\n", f.files[k].shown.c_str());
            else
                fprintf(out, "  %3zu %s\n", k, f.files[k].shown.c_str());
        }
    }
    return 0;
}
