// What a samples root holds, as the Samples view shows it and --list-samples
// prints it: every folder with its WAV files (and the files lying directly
// in the root), what cannot be read and why, and, against what the sample
// bank holds, the state of each file. Listing reads the disk and takes as
// long as the root is large, so the view runs it on a thread of its own;
// nothing here keeps state between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "samples/samples.h"

// One WAV file of a folder, in the folder's byte order (its index).
struct BankFile {
    std::string name;
    std::string shown;            // control characters as \xNN
    SampleFile file = {};         // what stat said when listed; all zero when not asked or not had
};

struct BankFolder {
    std::string name;             // "" for the files directly in the root
    std::string shown;            // control characters as \xNN; "(files in the root)" for those files
    std::string lower;            // name and file names in lower case, "/" between, for the filter
    bool nameable = false;        // a /play can ask for it: letters and digits only
    std::vector<BankFile> files;
    std::string problem;          // why it cannot be listed; "" when it can
};

struct BankListing {
    std::filesystem::path root;
    std::string error;            // why the root cannot be listed; "" when it can
    std::vector<BankFolder> folders;  // the root's own files first when there are any, then by name
    std::vector<std::string> problems;  // root entries that cannot be looked at, shown as \xNN
    int32_t sample_folders = 0;   // folders holding at least one WAV file
    int32_t wav_files = 0;        // in them and in the root
    bool cancelled = false;

    // The folder of that name, or -1 (binary search; folders are sorted).
    int32_t find(const std::string &name) const;
    // Totals from the folders.
    void count();
};

// Lists root: its folders, their WAV files and, with identities, what stat
// says of each file (the state of each then follows from the bank). Stops
// early, cancelled, when *cancel (a relaxed atomic) becomes nonzero; counts
// the folders done so far into *progress when given. Any thread.
BankListing list_bank(const std::filesystem::path &root, bool identities, const int32_t *cancel = nullptr,
                      std::atomic<int32_t> *progress = nullptr);
// A copy of listing with the root entry entry (a folder, or a file in the
// root) looked at again: listed anew, added, or dropped when it is no folder
// any more. Any thread.
BankListing relist_entry(const BankListing &listing, const std::string &entry, bool identities);

// The state of a file as the bank holds it.
enum class FileState : uint8_t { not_loaded, loading, loaded, refused };

// What the bank holds, against a listing: one state (and memory, or reason)
// per file, per folder how many are loaded and their memory, the whole
// memory, and which folder each registered Sample belongs to (to light the
// folders whose Sounds play).
struct FileStatus {
    FileState state = FileState::not_loaded;
    int64_t bytes = 0;                // its Sample's data, when loaded
    int32_t reason = -1;              // into BankStates::reasons when refused
};
struct BankStates {
    std::vector<std::vector<FileStatus>> files;  // by folder, by file
    std::vector<std::string> reasons;
    std::vector<int32_t> loaded;      // by folder
    std::vector<int64_t> folder_bytes;
    int64_t total_bytes = 0;          // every Sample the bank holds, old content included
    int32_t loading = 0;              // files being loaded now
    std::unordered_map<const Sample *, int32_t> folder_of;
    uint64_t generation = 0;          // the bank's, when read
};
// Reads the bank (sample_bank_states) and matches it to listing. Any thread.
BankStates bank_states(const BankListing &listing);

// "12.3 MB", "640 KB", "512 B".
std::string memory_text(int64_t bytes);

// What --list-samples prints on out: the root and its totals, then each
// folder with its file count and, with verbose, each file with its index.
// Problems go to err. Returns the exit status: 0, or 1 when the root cannot
// be listed (one line on err saying why). origin, when not empty, says why
// this root (the demo kit, when none was given).
int print_sample_listing(const std::filesystem::path &root, const std::string &origin, bool verbose, FILE *out,
                         FILE *err);
