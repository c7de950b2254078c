// What a samples root holds as the Samples view and --list-samples see it:
// folders and their files in byte order, names that cannot be played or
// shown as they are, what cannot be read and why; the state of each file
// against the bank; a root entry looked at again after a change; a root of
// 100,000 folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/samples_list.h"
#include "log/log.h"
#include "samples/samples.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// What print_sample_listing writes, and its status.
struct Printed {
    int status;
    std::string out, err;
};

// Runs print_sample_listing into two memory streams in place of stdout and stderr, so a test can
// compare the exact text. The pointers and sizes given to open_memstream are settled only by a
// flush or close, so both streams are closed before the strings are taken. The buffers come from
// malloc and are freed here once copied.
Printed print(const fs::path &root, bool verbose, const std::string &origin = "") {
    char *out = nullptr, *err = nullptr;
    size_t out_size = 0, err_size = 0;
    FILE *o = open_memstream(&out, &out_size);
    FILE *e = open_memstream(&err, &err_size);
    Printed p;
    p.status = print_sample_listing(root, origin, verbose, o, e);
    fclose(o);
    fclose(e);
    p.out.assign(out, out_size);
    p.err.assign(err, err_size);
    free(out);
    free(err);
    return p;
}

// A root with what performers' roots hold: kits, a folder of notes, a kit
// whose name has a dash, one whose name has a control character, a file in
// the root, a link to a kit and a link that loops.
void make_root(const TempDir &root) {
    // The function returns void because a failing ASSERT_ macro leaves by a plain return. The WAV
    // files add up to the totals the listing test expects: bd 2, my-kit 1, the odd name 1 and
    // pad.wav 1, with bd's two counted again through the kick link, which makes 7.
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/kick-b.wav", 10, 1, 44100));
    ASSERT_TRUE(write_wav(root / "bd/Kick-a.wav", 10, 1, 44100));
    root.touch("bd/notes.txt");
    root.mkdir("docs");
    root.touch("docs/readme.txt");
    root.mkdir("my-kit");
    ASSERT_TRUE(write_wav(root / "my-kit/x.wav", 10, 1, 44100));
    root.mkdir("odd\x07" "name");
    ASSERT_TRUE(write_wav(root / "odd\x07" "name/t\x01.wav", 10, 1, 44100));
    ASSERT_TRUE(write_wav(root / "pad.wav", 10, 1, 44100));
    root.touch("list.txt");
    fs::create_directory_symlink(root / "bd", root / "kick");
    // The link points to itself, so resolving it fails with ELOOP. The listing reports that on its
    // error stream and still returns 0.
    fs::create_symlink(root / "loop", root / "loop");
}

TEST(AppSamplesList, ListsEveryFolderWithItsCountAndEachFileWithVerbose) {
    TempDir root;
    make_root(root);
    const Printed brief = print(root.path(), false, "the demo kit");
    EXPECT_EQ(brief.status, 0);
    // The sample folders are bd, kick, my-kit and the odd name. docs gets a row but holds no WAV
    // file, and the root's own files are not counted as a folder. The count column starts two
    // spaces after the longest label, the 19 characters of "(files in the root)", and an escaped
    // name is padded by its printed width.
    EXPECT_EQ(brief.out, "samples root " + root.str() + " (the demo kit): 4 sample folders, 7 WAV files\n"
                         "(files in the root)  1  (each played by its file name)\n"
                         "bd                   2\n"
                         "docs                 0\n"
                         "kick                 2\n"
                         "my-kit               1  (cannot be named: a /play names a folder by letters and digits)\n"
                         "odd\\x07name          1  (cannot be named: a /play names a folder by letters and digits)\n");
    EXPECT_EQ(brief.err, "vorn: skipped loop: Too many levels of symbolic links\n");
    const Printed full = print(root.path(), true);
    EXPECT_EQ(full.status, 0);
    // With no origin given, the parentheses after the root path are left out. Files in a folder
    // carry the index they are played by, while pad.wav has blanks of the same width because a
    // root file is played by its name.
    EXPECT_EQ(full.out, "samples root " + root.str() + ": 4 sample folders, 7 WAV files\n"
                        "(files in the root)  1  (each played by its file name)\n"
                        "      pad.wav\n"
                        "bd                   2\n"
                        "    0 Kick-a.wav\n"
                        "    1 kick-b.wav\n"
                        "docs                 0\n"
                        "kick                 2\n"
                        "    0 Kick-a.wav\n"
                        "    1 kick-b.wav\n"
                        "my-kit               1  (cannot be named: a /play names a folder by letters and digits)\n"
                        "    0 x.wav\n"
                        "odd\\x07name          1  (cannot be named: a /play names a folder by letters and digits)\n"
                        "    0 t\\x01.wav\n");
}

TEST(AppSamplesList, ARootThatCannotBeListedIsOneLineAndStatusOne) {
    TempDir top;
    top.touch("file");
    fs::create_symlink(top / "loop", top / "loop");
    struct Case { fs::path root; std::string err; };
    // Three ways for a root to fail: absent, present but a plain file, and not resolvable at all.
    // Each has its own wording, and nothing may reach the output stream.
    const Case cases[] = {
        {top / "none", "vorn: the samples root " + (top / "none").string() + " does not exist\n"},
        {top / "file", "vorn: the samples root " + (top / "file").string() + " is not a folder\n"},
        {top / "loop", "vorn: cannot read the samples root " + (top / "loop").string() +
                           ": Too many levels of symbolic links\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        const Printed p = print(c.root, true);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(AppSamplesList, AFolderNobodyMayReadIsSaidOfAndTheRootThatWayIsOneLine) {
    // Root reads every folder, so the listing runs as nobody in a child.
    TempDir top;
    top.mkdir("root/bd");
    top.mkdir("root/locked");
    top.mkdir("closed");
    ASSERT_TRUE(write_wav(top / "root/bd/a.wav", 10, 1, 44100));
    // Modes are set outright so that another user can pass through every folder on the way and the
    // umask has no say. With root searchable, locked can still be seen as a folder and gets its
    // row; opening it is what fails. closed is the root of its own listing, so there the same
    // error ends the run.
    chmod(top.path().c_str(), 0755);
    chmod((top / "root").c_str(), 0755);
    chmod((top / "root/bd").c_str(), 0755);
    chmod((top / "root/bd/a.wav").c_str(), 0644);
    chmod((top / "root/locked").c_str(), 0);
    chmod((top / "closed").c_str(), 0);
    // The child's strings live in its own copy of memory, so its results come back as text through
    // a pipe.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // Exit codes 3 and 4 tell a failed setuid from a failed write in the status printed below.
        // _exit ends the child without running the exit handlers and stdio flushes it inherited
        // from the test process.
        if (getuid() == 0 && setuid(65534) != 0) _exit(3);
        const Printed open = print(top / "root", false);
        const Printed shut = print(top / "closed", false);
        const std::string text = std::to_string(open.status) + "|" + open.out + "|" + open.err + "|" +
                                 std::to_string(shut.status) + "|" + shut.out + "|" + shut.err;
        if (write(pipe_fds[1], text.data(), text.size()) < 0) _exit(4);
        _exit(0);
    }
    // The parent's copy of the write end must go first: read reports end of file only when no
    // writer is left, so the loop below would otherwise hang.
    close(pipe_fds[1]);
    std::string got;
    char buffer[4096];
    // The pipe is drained before waitpid, so a child with more text than the pipe holds cannot
    // block on its write while the parent waits for it to exit.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, (size_t)n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string r = (top / "root").string();
    // The fields are status, output and errors for each run, joined by bars. An empty field shows
    // as two bars together: no errors from the first run, no output from the second.
    EXPECT_EQ(got, "0|samples root " + r + ": 1 sample folder, 1 WAV file\n"
                   "bd      1\n"
                   "locked  0  (cannot be listed: Permission denied)\n"
                   "||1||vorn: cannot read the samples root " + (top / "closed").string() + ": Permission denied\n");
    // An owner other than root cannot open a folder of mode 0 even to empty it, so the modes are
    // given back before the temporary folder is cleared.
    chmod((top / "root/locked").c_str(), 0755);
    chmod((top / "closed").c_str(), 0755);
}

TEST(AppSamplesList, StatesFollowTheBankFileByFile) {
    TempDir root;
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/a.wav", 100, 1, 44100));
    ASSERT_TRUE(write_wav(root / "bd/b.wav", 200, 2, 44100));
    root.touch("bd/c.wav", "not a sound");
    root.mkdir("sn");
    ASSERT_TRUE(write_wav(root / "sn/x.wav", 50, 1, 44100));
    log_init();
    const std::string r = root.str();
    // The number after the colon is the file's place in byte order: a.wav is 0, b.wav 1 and c.wav
    // 2. c.wav has the name of a sound but holds text, so its load gives null.
    const Sample *a = sample_bank_find_or_load("bd:0", r.c_str(), 44100);
    const Sample *b = sample_bank_find_or_load("bd:1", r.c_str(), 44100);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sample_bank_find_or_load("bd:2", r.c_str(), 44100), nullptr);
    const BankListing listing = list_bank(root.path(), true);
    ASSERT_EQ(listing.folders.size(), 2u);
    const BankStates states = bank_states(listing);
    ASSERT_EQ(states.files.size(), 2u);
    // states.files runs parallel to listing.folders. The root holds no WAV file of its own, so
    // index 0 is bd and index 1 is sn.
    const std::vector<FileStatus> &bd = states.files[0];
    ASSERT_EQ(bd.size(), 3u);
    EXPECT_EQ(bd[0].state, FileState::loaded);
    // Bytes are frames times channels times 4: 100 x 1 x 4 = 400 here and 200 x 2 x 4 = 1600 for
    // b.wav. The files already have the requested rate, so the frame counts stay as written.
    EXPECT_EQ(bd[0].bytes, 400);
    EXPECT_EQ(bd[1].state, FileState::loaded);
    EXPECT_EQ(bd[1].bytes, 1600);
    EXPECT_EQ(bd[2].state, FileState::refused);
    // reason is an index into states.reasons, so it is checked for being negative before the cast
    // to size_t.
    ASSERT_GE(bd[2].reason, 0);
    EXPECT_EQ(states.reasons[(size_t)bd[2].reason], "not a sound file that libsndfile reads");
    EXPECT_EQ(states.files[1][0].state, FileState::not_loaded);
    EXPECT_EQ(states.loaded, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(states.folder_bytes, (std::vector<int64_t>{2000, 0}));
    EXPECT_EQ(states.total_bytes, 2000);
    EXPECT_EQ(states.folder_of.at(a), 0);
    EXPECT_EQ(states.folder_of.at(b), 0);

    // Rewritten: the listing's file is new content, not loaded; the old
    // Sample still belongs to its folder, by its path.
    ASSERT_TRUE(write_wav(root / "bd/a.wav", 300, 1, 44100));
    const BankListing again = relist_entry(listing, "bd", true);
    const BankStates after = bank_states(again);
    EXPECT_EQ(after.files[0][0].state, FileState::not_loaded);
    EXPECT_EQ(after.files[0][1].state, FileState::loaded);
    EXPECT_EQ(after.folder_of.at(a), 0);
    EXPECT_EQ(memory_text(512), "512 B");
    // 2000 / 1024 is 1.95, shown as a rounded whole number of KB; 300 / 1024 is 0.29, so the MB
    // figure keeps one decimal and reads 5.3.
    EXPECT_EQ(memory_text(2000), "2 KB");
    EXPECT_EQ(memory_text(5 * 1024 * 1024 + 300 * 1024), "5.3 MB");
}

TEST(AppSamplesList, AnEntryLookedAtAgainComesGoesOrChanges) {
    TempDir root;
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/a.wav", 10, 1, 44100));
    root.mkdir("sn");
    const BankListing first = list_bank(root.path(), false);
    ASSERT_EQ(first.folders.size(), 2u);
    // sn is listed but empty, so it counts among the folders and not among the sample folders.
    EXPECT_EQ(first.sample_folders, 1);

    root.mkdir("hh");
    ASSERT_TRUE(write_wav(root / "hh/x.wav", 10, 1, 44100));
    ASSERT_TRUE(write_wav(root / "sn/s.wav", 10, 1, 44100));
    ASSERT_TRUE(write_wav(root / "top.wav", 10, 1, 44100));
    // Each call looks at one root entry and returns a new listing, so the changes are chained
    // through now: a folder that is new, one that has gained a file, and a file in the root.
    BankListing now = relist_entry(first, "hh", false);
    now = relist_entry(now, "sn", false);
    now = relist_entry(now, "top.wav", false);
    std::vector<std::string> names;
    for (const BankFolder &f : now.folders) names.push_back(f.name + ":" + std::to_string(f.files.size()));
    // The root's own files form a folder with an empty name, which sorts first and moves the
    // others up by one. It adds to wav_files, giving 4, but not to sample_folders, which stays at
    // 3.
    EXPECT_EQ(names, (std::vector<std::string>{":1", "bd:1", "hh:1", "sn:1"}));
    EXPECT_EQ(now.sample_folders, 3);
    EXPECT_EQ(now.wav_files, 4);
    EXPECT_EQ(now.find("hh"), 2);
    EXPECT_EQ(now.find(""), 0);
    EXPECT_EQ(now.find("zz"), -1);
    EXPECT_EQ(now.folders[2].lower, "hh/x.wav");

    fs::remove_all(root / "bd");
    fs::remove(root / "top.wav");
    // Looking again at a name that is gone takes it out. top.wav was the last file in the root, so
    // the folder with the empty name goes with it.
    now = relist_entry(now, "bd", false);
    now = relist_entry(now, "top.wav", false);
    names.clear();
    for (const BankFolder &f : now.folders) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"hh", "sn"}));
    // The listing it came from is as it was.
    EXPECT_EQ(first.folders.size(), 2u);
}

TEST(AppSamplesList, AHundredThousandFoldersAreListedAndAListingCanBeStopped) {
    TempDir root(memory_temp_folder());
    // The name ends in .src, so the file is not listed as a WAV and no folder for root files
    // appears; the folder count is then exactly FOLDERS.
    ASSERT_TRUE(write_wav(root / "one.wav.src", 10, 1, 44100));
    constexpr int FOLDERS = 100000;
    char name[32];
    for (int i = 0; i < FOLDERS; i++) {
        // Zero padding makes byte order the same as number order, which is why k054321 is expected
        // at index 54321.
        snprintf(name, sizeof name, "k%06d", i);
        ASSERT_EQ(mkdir((root / name).c_str(), 0755), 0);
        // Every hundredth holds a sound (a link to one file: cheap to make).
        if (i % 100 == 0) {
            ASSERT_EQ(link((root / "one.wav.src").c_str(), (root / name / "a.wav").c_str()), 0);
        }
    }
    std::atomic<int32_t> progress{0};
    const BankListing listing = list_bank(root.path(), true, nullptr, &progress);
    EXPECT_EQ(listing.error, "");
    EXPECT_FALSE(listing.cancelled);
    EXPECT_EQ(listing.folders.size(), (size_t)FOLDERS);
    EXPECT_EQ(listing.sample_folders, FOLDERS / 100);
    EXPECT_EQ(progress.load(), FOLDERS);
    EXPECT_EQ(listing.find("k054321"), 54321);
    const Printed p = print(root.path(), false);
    EXPECT_EQ(p.status, 0);
    // Only the first line is compared, as a row for every folder follows it. Folders 0, 100, up to
    // 99900 hold the sound, which makes 1000.
    EXPECT_EQ(p.out.substr(0, p.out.find('\n')),
              "samples root " + root.str() + ": 1000 sample folders, 1000 WAV files");
    // Asked to stop once it has begun, it stops.
    int32_t cancel = 0;
    std::atomic<int32_t> seen{0};
    // The thread waits until 10 entries are counted, so the stop arrives in the middle of the
    // listing and not before it. Relaxed order is enough because the flag publishes no other data.
    std::thread stopper([&] {
        while (seen.load() < 10) std::this_thread::yield();
        std::atomic_ref<int32_t>(cancel).store(1, std::memory_order_relaxed);
    });
    const BankListing stopped = list_bank(root.path(), true, &cancel, &seen);
    // Joined before the checks: the thread uses cancel and seen by reference, and destroying a
    // std::thread that is still joinable ends the program.
    stopper.join();
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_LT(stopped.folders.size(), (size_t)FOLDERS);
}

}  // namespace
