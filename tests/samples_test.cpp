// Tests of the sample bank: the WAV listing, name resolution (and the
// refusal of names that lead outside the root), loading with and without
// rate conversion, the registry, preloading, and loads on several threads.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <samplerate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "fixtures.h"
#include "samples/samples.h"

namespace {

// The rate loads convert to where a case names none: the engine's default.
constexpr int32_t RATE = 44100;

std::vector<std::string> listed(const std::string &folder, int32_t *count_out = nullptr) {
    WavListing listing;
    const int32_t n = sample_bank_list_folder(folder.c_str(), &listing);
    if (count_out) *count_out = n;
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; i++) names.push_back(listing.names[i]);
    wav_listing_free(&listing);
    return names;
}

std::string resolve(const std::string &name, const std::string &root, int *ok_out = nullptr) {
    char path[1024];
    const int ok = sample_bank_resolve_path(name.c_str(), root.c_str(), path, sizeof path);
    if (ok_out) *ok_out = ok;
    return path;
}

// The folder bd of the examples: A.wav, b.wav and c.WAV of 100, 200 and 300
// frames, so a loaded Sample tells which file it came from, and notes.txt.
void make_bd(const TempDir &root) {
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/A.wav", 100, 1, 44100));
    ASSERT_TRUE(write_wav(root / "bd/b.wav", 200, 1, 44100));
    ASSERT_TRUE(write_wav(root / "bd/c.WAV", 300, 1, 44100));
    root.touch("bd/notes.txt", "not a sound");
}

// What the library call gives for data converted as a load must convert it:
// the ratio divided in single precision, 32 frames of headroom.
std::vector<float> reference_convert(const std::vector<float> &in, int64_t frames, int channels, int from, int to,
                                     long *frames_gen) {
    const double ratio = (double)((float)to / (float)from);
    const long capacity = (long)((double)frames * ratio + 32.0);
    std::vector<float> out((size_t)capacity * (size_t)channels);
    SRC_DATA src = {};
    src.data_in = in.data();
    src.input_frames = (long)frames;
    src.data_out = out.data();
    src.output_frames = capacity;
    src.src_ratio = ratio;
    EXPECT_EQ(src_simple(&src, SRC_SINC_BEST_QUALITY, channels), 0);
    *frames_gen = src.output_frames_gen;
    out.resize((size_t)src.output_frames_gen * (size_t)channels);
    return out;
}

std::vector<float> sample_values(const Sample *s) {
    return std::vector<float>(s->data, s->data + s->info.frames * s->info.channels);
}

} // namespace

TEST(SamplesListing, KeepsOnlyWavNames) {
    struct Case { const char *name; bool listed; };
    const Case cases[] = {{"kick.wav", true}, {"SN.WAV", true}, {"x.Wav", true}, {"x.wav", true},
                          {".wav", false},    {"wav", false},   {"notes.txt", false}, {"loop.wave", false},
                          {"kick.wav.txt", false}};
    TempDir dir;
    for (const Case &c : cases) dir.touch(c.name);
    dir.mkdir("loop.wav"); // only the name counts: a folder is listed too
    dir.mkdir("sub");
    dir.touch("sub/deep.wav"); // not directly inside
    int32_t count = 0;
    const std::vector<std::string> got = listed(dir.str(), &count);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::count(got.begin(), got.end(), c.name), c.listed ? 1 : 0);
    }
    EXPECT_EQ(std::count(got.begin(), got.end(), "loop.wav"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "deep.wav"), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ((int32_t)got.size(), count);
}

TEST(SamplesListing, SortsInByteOrder) {
    TempDir dir;
    for (const char *n : {"b.wav", "a.wav", "ab.wav", "A.wav", "c.WAV", "10.wav", "1.wav", "_x.wav", "Z.wav"})
        dir.touch(n);
    const std::vector<std::string> want = {"1.wav", "10.wav", "A.wav", "Z.wav", "_x.wav",
                                           "a.wav", "ab.wav", "b.wav", "c.WAV"};
    EXPECT_EQ(listed(dir.str()), want);
}

TEST(SamplesListing, FolderThatCannotBeOpenedGivesMinusOne) {
    TempDir dir;
    dir.touch("plain.wav");
    struct Case { std::string folder; int32_t count; };
    const Case cases[] = {{dir.str() + "/missing", -1}, {dir.str() + "/plain.wav", -1}, {dir.str(), 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        WavListing listing;
        EXPECT_EQ(sample_bank_list_folder(c.folder.c_str(), &listing), c.count);
        if (c.count < 0) {
            EXPECT_EQ(listing.names, nullptr);
        }
        wav_listing_free(&listing);
    }
}

std::vector<std::string> root_folders(const std::string &root, std::vector<std::string> *problems = nullptr,
                                      int32_t *error = nullptr, const int32_t *cancel = nullptr) {
    RootListing listing;
    const int32_t n = sample_bank_list_root(root.c_str(), &listing, cancel);
    std::vector<std::string> names;
    for (int32_t i = 0; i < listing.folder_count; i++) names.push_back(listing.folders[i]);
    if (problems)
        for (int32_t i = 0; i < listing.problem_count; i++) problems->push_back(listing.problems[i]);
    if (error) *error = listing.error;
    EXPECT_EQ(n, n < 0 ? -1 : (int32_t)names.size());
    root_listing_free(&listing);
    return names;
}

TEST(SamplesRootListing, ListsFoldersAndLinksToThemAndSaysWhatCannotBeRead) {
    TempDir root;
    for (const char *folder : {"sn", "bd", "B", "808", "my-kit", "a\x01" "b"}) root.mkdir(folder);
    root.touch("pad.wav");
    root.touch("notes.txt");
    std::filesystem::create_directory_symlink(root / "bd", root / "kick");
    std::filesystem::create_symlink(root / "pad.wav", root / "pad-link.wav");
    std::filesystem::create_symlink(root / "loop", root / "loop");      // a link to itself
    std::filesystem::create_symlink(root / "nowhere", root / "broken");
    std::vector<std::string> problems;
    int32_t error = -1;
    EXPECT_EQ(root_folders(root.str(), &problems, &error),
              (std::vector<std::string>{"808", "B", "a\x01" "b", "bd", "kick", "my-kit", "sn"}));
    EXPECT_EQ(error, 0);
    std::sort(problems.begin(), problems.end());
    EXPECT_EQ(problems, (std::vector<std::string>{"broken: No such file or directory",
                                                  "loop: Too many levels of symbolic links"}));
}

TEST(SamplesRootListing, RootThatCannotBeListedSaysWhy) {
    TempDir top;
    top.touch("file");
    std::filesystem::create_symlink(top / "loop", top / "loop");
    top.mkdir("empty");
    struct Case { std::string root; int32_t error; };
    const Case cases[] = {{top.str() + "/none", ENOENT}, {top.str() + "/file", ENOTDIR},
                          {top.str() + "/loop", ELOOP}, {top.str() + "/file/x", ENOTDIR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        int32_t error = 0;
        std::vector<std::string> problems;
        EXPECT_TRUE(root_folders(c.root, &problems, &error).empty());
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(problems.empty());
    }
    int32_t error = -1;
    EXPECT_TRUE(root_folders((top / "empty").string(), nullptr, &error).empty());
    EXPECT_EQ(error, 0);
    // Asked to stop, a listing gives nothing.
    const int32_t cancel = 1;
    EXPECT_TRUE(root_folders(top.str(), nullptr, &error, &cancel).empty());
    EXPECT_EQ(error, ECANCELED);
}

TEST(SamplesResolve, NamesPickFilesOfTheirFolder) {
    TempDir root;
    make_bd(root);
    root.mkdir("txt");
    root.touch("txt/readme.txt");
    const std::string r = root.str();
    struct Case { const char *name; std::string path; };
    const Case cases[] = {
        {"bd", r + "/bd/A.wav"},         {"bd:1", r + "/bd/b.wav"},     {"bd:3", r + "/bd/A.wav"},
        {"bd:5", r + "/bd/c.WAV"},       {"bd::2", r + "/bd/c.WAV"},    {"bd/2", r + "/bd/c.WAV"},
        {"bd: 2", r + "/bd/c.WAV"},      {"bd:/:2", r + "/bd/c.WAV"},   {"bd:", r + "/bd/A.wav"},
        {"bd:x", r + "/bd/A.wav"},       {"bd_x:2", r + "/bd/A.wav"},   {"bd:2junk", r + "/bd/c.WAV"},
        {"bd:+4", r + "/bd/b.wav"},      {"bd3", r + "/bd3"},           {"kick.wav", r + "/kick.wav"},
        {"-kick", r + "/-kick"},         {"", r + "/"},                 {"txt:1", r + "/txt:1"},
        {"nofolder:2", r + "/nofolder:2"},
        // A negative index counts back from the last name.
        {"bd:-1", r + "/bd/c.WAV"},      {"bd:-3", r + "/bd/A.wav"},    {"bd:-4", r + "/bd/c.WAV"},
        {"bd:-2147483648", r + "/bd/b.wav"}, {"bd:2147483647", r + "/bd/b.wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int ok = 0;
        EXPECT_EQ(resolve(c.name, r, &ok), c.path);
        EXPECT_EQ(ok, 1);
    }
    EXPECT_EQ(log_text(), "");
}

TEST(SamplesResolve, RootIsJoinedUnchanged) {
    TempDir root;
    make_bd(root);
    EXPECT_EQ(resolve("bd:1", root.str() + "/"), root.str() + "//bd/b.wav");
}

TEST(SamplesResolve, PathsAreCutAtTheirLimits) {
    TempDir root;
    const std::string r = root.str();
    struct Case { const char *what; std::string name; size_t length; };
    const Case cases[] = {
        {"no folder part", "-" + std::string(400, 'k'), 254},
        {"missing folder", "zz:" + std::string(600, 'k'), 535},
        // A folder part too long for any folder resolves as a missing folder.
        {"folder part too long", std::string(300, 'a') + ":1", (size_t)std::min<size_t>(535, r.size() + 1 + 302)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = resolve(c.name, r);
        EXPECT_EQ(path.size(), c.length);
        EXPECT_EQ(path, (r + "/" + c.name).substr(0, c.length));
    }
}

TEST(SamplesResolve, NothingIsCached) {
    TempDir root;
    make_bd(root);
    EXPECT_EQ(resolve("bd:1", root.str()), root.str() + "/bd/b.wav");
    ASSERT_TRUE(write_wav(root / "bd/a0.wav", 10, 1, 44100)); // sorts between A.wav and b.wav
    EXPECT_EQ(resolve("bd:1", root.str()), root.str() + "/bd/a0.wav");
}

TEST(SamplesResolve, LinksInsideTheFolderAreFollowed) {
    TempDir root;
    make_bd(root);
    std::filesystem::create_directory_symlink(root / "bd", root / "kit");
    std::filesystem::create_symlink(root / "bd/b.wav", root / "bd/link.wav");
    EXPECT_EQ(resolve("kit:1", root.str()), root.str() + "/kit/b.wav");
    EXPECT_EQ(resolve("bd:3", root.str()), root.str() + "/bd/link.wav");
    log_init();
    const Sample *s = sample_bank_load("bd:3", root.str().c_str(), RATE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->info.frames, 200);
}

TEST(SamplesTraversal, NamesLeadingOutsideTheRootAreRefused) {
    // The names below would reach this file if they were joined as paths.
    TempDir top;
    ASSERT_TRUE(write_wav(top / "secret.wav", 50, 1, 44100));
    top.mkdir("root/bd");
    ASSERT_TRUE(write_wav(top / "root/bd/A.wav", 100, 1, 44100));
    const std::string root = (top / "root").string();
    log_init();
    const char *names[] = {"../secret.wav", "-/../../secret.wav", "nofolder/../../secret.wav",
                           "x:1/../../secret.wav", "bd/../../secret.wav", "..", "a/..", "/../secret.wav"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        log_clear();
        int ok = -1;
        EXPECT_EQ(resolve(name, root, &ok), "");
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(sample_bank_load(name, root.c_str(), RATE), nullptr);
        // Refused by the resolution and by the load, the second as a repeat.
        EXPECT_EQ(log_text(), std::string("refusing sample name ") + name +
                                  ": it leads outside the samples folder (\u00d72)\n");
        EXPECT_EQ(sample_bank_find(name), nullptr);
    }
    // Dots that are not a parent component are ordinary names.
    struct Case { const char *name; std::string path; };
    const Case fine[] = {{"...", root + "/..."}, {"-..x", root + "/-..x"}, {"bd:..", root + "/bd/A.wav"},
                         {"x/.../y", root + "/x/.../y"}};
    for (const Case &c : fine) {
        SCOPED_TRACE(c.name);
        int ok = 0;
        EXPECT_EQ(resolve(c.name, root, &ok), c.path);
        EXPECT_EQ(ok, 1);
    }
}

TEST(SamplesTraversal, CutThatWouldLeaveTheRootIsRefused) {
    TempDir top;
    // A root whose path and separator take 252 characters: cutting
    // root + "/..x" at 254 would leave root + "/..".
    const size_t pad = 251 - top.str().size() - 1;
    const std::string near_limit = top.mkdir(std::string(pad, 'r')).string();
    ASSERT_EQ(near_limit.size(), 251u);
    // A root longer than the cut itself.
    const std::string too_long = top.mkdir(std::string(200, 'p') + "/" + std::string(100, 'q')).string();
    log_init();
    struct Case { const char *what; std::string root; const char *name; };
    const Case cases[] = {{"cut after two dots", near_limit, "..x"}, {"root longer than the cut", too_long, "-kick"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        int ok = -1;
        EXPECT_EQ(resolve(c.name, c.root, &ok), "");
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(log_text(), std::string("refusing sample name ") + c.name + ": it leads outside the samples folder\n");
    }
    // One character less of name is no cut at all.
    EXPECT_EQ(resolve(".x", near_limit), near_limit + "/.x");
}

TEST(SamplesLoad, AtTheEngineRateDataIsKeptExactly) {
    TempDir root;
    root.mkdir("kit");
    struct Case { const char *file; const char *name; int channels; int subtype; };
    const Case cases[] = {{"kit/a.wav", "kit:0", 1, SF_FORMAT_FLOAT},
                          {"kit/b.wav", "kit:1", 2, SF_FORMAT_FLOAT},
                          {"kit/c.wav", "kit:2", 2, SF_FORMAT_PCM_24}};
    for (const Case &c : cases) ASSERT_TRUE(write_wav(root / c.file, 1500, c.channels, 44100, ramp_value, c.subtype));
    log_init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Sample *s = sample_bank_load(c.name, root.str().c_str(), RATE);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->name, c.name);
        EXPECT_EQ(s->info.frames, 1500);
        EXPECT_EQ(s->info.channels, c.channels);
        EXPECT_EQ(s->info.samplerate, 44100);
        EXPECT_EQ(s->info.format, SF_FORMAT_WAV | c.subtype);
        // Exactly what the library reads from the file.
        EXPECT_EQ(sample_values(s), read_wav(root / c.file));
        // Interleaved, left first: the ramp's channel 1 is negated. Float
        // files hold the ramp exactly; 24-bit ones within one step.
        const float step = c.subtype == SF_FORMAT_FLOAT ? 0.0f : 1.0f / 8388608.0f;
        for (int64_t f = 0; f < 1500; f++)
            for (int ch = 0; ch < c.channels; ch++)
                ASSERT_NEAR(s->data[f * c.channels + ch], ramp_value(f, ch), step) << "frame " << f << " channel " << ch;
        EXPECT_EQ(sample_bank_find(c.name), s);
    }
    EXPECT_EQ(log_text(), "");
}

TEST(SamplesLoad, OtherRatesAreConvertedLikeTheLibraryCall) {
    struct Case { int file_rate; int engine_rate; int channels; int64_t frames; };
    const Case cases[] = {{22050, 44100, 1, 1000}, {48000, 44100, 2, 4000}, {44100, 48000, 2, 3000},
                          {96000, 22050, 1, 5000}};
    log_init();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.file_rate) + " to " + std::to_string(c.engine_rate));
        TempDir root;
        root.mkdir("s");
        ASSERT_TRUE(write_wav(root / "s/x.wav", c.frames, c.channels, c.file_rate));
        const std::string name = "s:" + std::to_string(c.file_rate) + "_" + std::to_string(c.engine_rate);
        const Sample *s = sample_bank_load(name.c_str(), root.str().c_str(), c.engine_rate);
        ASSERT_NE(s, nullptr);
        long gen = 0;
        const std::vector<float> want = reference_convert(read_wav(root / "s/x.wav"), c.frames, c.channels,
                                                          c.file_rate, c.engine_rate, &gen);
        EXPECT_EQ(s->info.samplerate, c.engine_rate);
        EXPECT_EQ(s->info.channels, c.channels);
        EXPECT_EQ(s->info.frames, gen);
        EXPECT_EQ(sample_values(s), want);
        // The buffer holds the nominal length plus 32 frames of headroom.
        const double ratio = (double)((float)c.engine_rate / (float)c.file_rate);
        const size_t capacity = (size_t)((double)c.frames * ratio + 32.0);
        EXPECT_GE(malloc_usable_size(s->data), capacity * (size_t)c.channels * sizeof(float));
    }
}

TEST(SamplesLoad, MonoAt22050BecomesAbout2000Frames) {
    TempDir root;
    root.mkdir("m");
    ASSERT_TRUE(write_wav(root / "m/x.wav", 1000, 1, 22050));
    log_init();
    const Sample *s = sample_bank_load("m", root.str().c_str(), RATE);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->info.frames, 1990);
    EXPECT_LE(s->info.frames, 2032);
    EXPECT_GE(malloc_usable_size(s->data), 2032 * sizeof(float));
    // Frames past output_frames_gen stay zero.
    for (int64_t f = s->info.frames; f < 2032; f++) ASSERT_EQ(s->data[f], 0.0f) << f;
}

TEST(SamplesLoad, SampleKeepsTheRateItWasConvertedTo) {
    TempDir root;
    root.mkdir("m");
    ASSERT_TRUE(write_wav(root / "m/x.wav", 1000, 1, 22050));
    log_init();
    int32_t rate = 44100;
    const Sample *first = sample_bank_find_or_load("m:0", root.str().c_str(), rate);
    ASSERT_NE(first, nullptr);
    const int64_t frames = first->info.frames;
    rate = 48000;
    EXPECT_EQ(sample_bank_find_or_load("m:0", root.str().c_str(), rate), first);
    EXPECT_EQ(first->info.samplerate, 44100);
    EXPECT_EQ(first->info.frames, frames);
    const Sample *other = sample_bank_find_or_load("m:1", root.str().c_str(), rate);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->info.samplerate, 48000);
}

TEST(SamplesLoad, FilesThatCannotBeOpenedAreReportedEachTime) {
    // A file that is there but does not open as a sound: the system's own
    // message, each time it is asked for. A name that finds nothing to open:
    // what is missing, once per name.
    TempDir root;
    make_bd(root);
    root.mkdir("bd/loop.wav"); // listed like a file, last in byte order
    root.mkdir("txt");
    root.touch("txt/readme.txt");
    root.touch("fake.wav", "this is not a sound file");
    root.mkdir("my-kit");
    ASSERT_TRUE(write_wav(root / "my-kit/x.wav", 10, 1, 44100));
    const std::string r = root.str();
    log_init();
    struct Case { const char *name; std::string message; bool each_time; };
    // The listing of bd is A.wav, b.wav, c.WAV, loop.wav.
    const Case cases[] = {
        {"bd:3", "could not open sound file " + r + "/bd/loop.wav for sample bd:3", true},
        {"fake.wav", "could not open sound file " + r + "/fake.wav for sample fake.wav", true},
        {"", "could not open sound file " + r + "/ for sample ", true},
        {"missing", "no folder 'missing' in samples root " + r, false},
        {"bdd:2", "no folder 'bdd' in samples root " + r + " (did you mean 'bd'?)", false},
        {"txt:0", "folder 'txt' in samples root " + r + " holds no WAV files", false},
        {"kick.wav", "no folder 'kick' or file 'kick.wav' in samples root " + r, false},
        {"-kick", "no file '-kick' in samples root " + r, false},
        {"my-kit:0", "no folder 'my' or file 'my-kit:0' in samples root " + r +
                         " (a name's folder is its leading letters and digits: folder 'my-kit' cannot be named)",
         false},
        {"a\x07" "b:1", "no folder 'a' or file 'a\\x07b:1' in samples root " + r, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_clear();
        EXPECT_EQ(sample_bank_find_or_load(c.name, r.c_str(), RATE), nullptr);
        EXPECT_EQ(sample_bank_find_or_load(c.name, r.c_str(), RATE), nullptr); // tried again
        EXPECT_EQ(log_text(), c.message + (c.each_time ? " (\u00d72)\n" : "\n"));
        EXPECT_EQ(sample_bank_find(c.name), nullptr);
    }
    // Forgotten, the missing name is told again.
    log_clear();
    sample_bank_forget_notes();
    EXPECT_EQ(sample_bank_find_or_load("missing", r.c_str(), RATE), nullptr);
    EXPECT_EQ(log_text(), "no folder 'missing' in samples root " + r + "\n");
}

TEST(SamplesLoad, MissingNamesSayWhatIsWrongWithTheRoot) {
    TempDir top;
    top.touch("file");
    top.mkdir("samples/bd");
    ASSERT_TRUE(write_wav(top / "samples/bd/a.wav", 10, 1, 44100));
    log_init();
    const std::string t = top.str();
    struct Case { std::string root; const char *name; std::string message; };
    const Case cases[] = {
        {t + "/nowhere", "bd", "no folder 'bd' in samples root " + t + "/nowhere, which does not exist"},
        {t + "/file", "bd:1", "no folder 'bd' in samples root " + t + "/file, which is not a folder"},
        // A root given with a trailing "/" is named without a doubled one.
        {t + "/samples/", "sn:2", "no folder 'sn' in samples root " + t + "/samples"},
        {t + "//samples//", "BD:1", "no folder 'BD' in samples root " + t + "/samples (did you mean 'bd'?)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root + " " + c.name);
        log_clear();
        EXPECT_EQ(sample_bank_load(c.name, c.root.c_str(), RATE), nullptr);
        EXPECT_EQ(log_text(), c.message + "\n");
    }
    // A file that is there but is no sound is named without a doubled "/".
    top.touch("samples/bd/b.wav", "no sound");
    log_clear();
    EXPECT_EQ(sample_bank_load("bd:1", (t + "/samples/").c_str(), RATE), nullptr);
    EXPECT_EQ(log_text(), "could not open sound file " + t + "/samples/bd/b.wav for sample bd:1\n");
}

TEST(SamplesLoad, NearFoldersAreSuggestedOnlyWhenClose) {
    TempDir root;
    for (const char *folder : {"bd", "sn", "hh", "kick", "snare", "808bd", "pad"}) {
        root.mkdir(folder);
        ASSERT_TRUE(write_wav(root / folder / "a.wav", 10, 1, 44100));
    }
    root.mkdir("clap"); // near "clapp", but holds nothing to play
    root.mkdir("ride-kit");
    ASSERT_TRUE(write_wav(root / "ride-kit/a.wav", 10, 1, 44100));
    struct Case { const char *asked; const char *suggested; };
    const Case cases[] = {
        {"snn", "sn"},      {"kik", "kick"},  {"kicks", "kick"}, {"snaer", "snare"}, {"SNARE", "snare"},
        {"808db", "808bd"}, {"bdx", "bd"},
        // Too far, or most of a short name: nothing.
        {"pda", ""},        {"b", ""},        {"xy", ""},        {"nosuch", ""},     {"hihat", ""},
        {"clapp", ""},      {"ridekit", ""},  {"padpad", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        char near[256];
        const int found = sample_bank_suggest_folder(root.str().c_str(), c.asked, near, sizeof near);
        EXPECT_EQ(found, c.suggested[0] != '\0');
        EXPECT_STREQ(near, c.suggested);
    }
    struct Distance { const char *a, *b; int32_t d; };
    const Distance distances[] = {{"bd", "bd", 0}, {"bd", "BD", 0}, {"kik", "kick", 1}, {"snaer", "snare", 2},
                                  {"abc", "", 3}, {"", "", 0}, {"sitting", "kitten", 3}};
    for (const Distance &d : distances) {
        SCOPED_TRACE(std::string(d.a) + " " + d.b);
        EXPECT_EQ(sample_bank_edit_distance(d.a, d.b, 5), d.d);
        EXPECT_EQ(sample_bank_edit_distance(d.a, d.b, d.d > 0 ? d.d - 1 : 0), d.d > 0 ? d.d : 0);
    }
}

TEST(SamplesLoad, ShortReadIsReportedOnStandardError) {
    // A WAV file arriving through a pipe ends after half its announced data.
    Watchdog watchdog;
    TempDir root;
    root.mkdir("p");
    ASSERT_TRUE(write_wav(root / "whole.wav", 1000, 1, 44100));
    std::ifstream in(root / "whole.wav", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t keep = bytes.size() - 500 * sizeof(float);
    ASSERT_EQ(mkfifo((root / "p/x.wav").c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = open((root / "p/x.wav").c_str(), O_WRONLY);
        if (fd < 0) return;
        size_t done = 0;
        while (done < keep) {
            const ssize_t n = write(fd, bytes.data() + done, keep - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        close(fd);
    });
    log_init();
    testing::internal::CaptureStderr();
    const Sample *s = sample_bank_load("p", root.str().c_str(), RATE);
    const std::string err = testing::internal::GetCapturedStderr();
    writer.join();
    EXPECT_EQ(s, nullptr);
    const std::string want = "didn't get the right number of items: 500 vs 1000 0\n: ";
    EXPECT_EQ(err.substr(0, want.size()), want);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(log_text(), ""); // this message does not reach the log
    EXPECT_EQ(sample_bank_find("p"), nullptr);
}

TEST(SamplesLoad, RejectedConversionRegistersNothing) {
    // 300000 / 1000 is beyond the converter's largest ratio of 256.
    TempDir root;
    root.mkdir("slow");
    ASSERT_TRUE(write_wav(root / "slow/x.wav", 10, 1, 1000));
    log_init();
    EXPECT_EQ(sample_bank_load("slow", root.str().c_str(), 300000), nullptr);
    EXPECT_EQ(sample_bank_find("slow"), nullptr);
    EXPECT_FALSE(src_is_valid_ratio(300.0));
    // The text libsamplerate gives for this call.
    float in[10] = {}, out[4096];
    SRC_DATA src = {};
    src.data_in = in;
    src.input_frames = 10;
    src.data_out = out;
    src.output_frames = 4096;
    src.src_ratio = 300.0;
    const int error = src_simple(&src, SRC_SINC_BEST_QUALITY, 1);
    ASSERT_NE(error, 0);
    EXPECT_EQ(log_text(), std::string("could not convert sample slow from 1000 to 300000 Hz: ") + src_strerror(error) + "\n");
}

// The bytes of a 16-bit mono WAV file at rate whose header announces frames
// frames, without any of them: what a reader gets before the data.
static std::string wav_header_claiming(const TempDir &dir, int rate, uint32_t frames) {
    const std::filesystem::path model = dir / "model.wav";
    EXPECT_TRUE(write_wav(model, 0, 1, rate, ramp_value, SF_FORMAT_PCM_16));
    std::ifstream in(model, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t data = bytes.find("data");
    EXPECT_NE(data, std::string::npos);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) bytes[at + (size_t)i] = (char)((v >> (8 * i)) & 0xff);
    };
    put32(data + 4, frames * 2);
    put32(4, (uint32_t)(data + 8 - 8) + frames * 2);
    return bytes.substr(0, data + 8);
}

TEST(SamplesLoad, SlowAndOverlongFilesAreRefusedBeforeTheirDataIsRead) {
    // Converting a 173 Hz file of 120 KB with the best converter takes half
    // a minute; 30 minutes of sound hold hundreds of MB. The files come
    // through a pipe that carries only the header: a load that read any
    // data would end in a short read instead of the refusal.
    Watchdog watchdog;
    TempDir root;
    root.mkdir("f");
    log_init();
    struct Case { const char *what; int rate; uint32_t frames; std::string reason; };
    const Case cases[] = {
        {"173 Hz", 173, 20000, "its rate of 173 Hz is below 1000 Hz"},
        {"999 Hz", 999, 100, "its rate of 999 Hz is below 1000 Hz"},
        {"one frame past 30 minutes at 1000 Hz", 1000, 1800001,
         "at 44100 Hz it would last 30.0 minutes, longer than the 30 minutes a sample may last"},
        {"31 minutes at the engine rate", 44100, 31 * 60 * 44100,
         "at 44100 Hz it would last 31.0 minutes, longer than the 30 minutes a sample may last"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        const std::string name = "f" + std::to_string(n++);
        root.mkdir(name);
        const std::filesystem::path pipe_path = root / (name + "/x.wav");
        ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
        const std::string header = wav_header_claiming(root, c.rate, c.frames);
        std::thread writer([&] {
            const int fd = open(pipe_path.c_str(), O_WRONLY);
            if (fd < 0) return;
            (void)!write(fd, header.data(), header.size());
            close(fd);
        });
        testing::internal::CaptureStderr();
        const Sample *s = sample_bank_load(name.c_str(), root.str().c_str(), RATE);
        const std::string err = testing::internal::GetCapturedStderr();
        writer.join();
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, "");
        EXPECT_EQ(log_text(), "refusing sound file " + pipe_path.string() + " for sample " + name + ": " + c.reason + "\n");
        EXPECT_EQ(sample_bank_find(name.c_str()), nullptr);
    }
    // The lowest rate itself is a sound file like any other.
    ASSERT_TRUE(write_wav(root / "f/low.wav", 100, 1, 1000));
    log_clear();
    const Sample *low = sample_bank_load("f", root.str().c_str(), RATE);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->info.samplerate, 44100);
    EXPECT_EQ(log_text(), "");
}

TEST(SamplesRegistry, NamesOfOneFileShareOneSample) {
    TempDir root;
    make_bd(root);
    std::filesystem::create_directory_symlink(root / "bd", root / "kit");
    std::filesystem::create_symlink(root / "bd/b.wav", root / "_linked.wav");
    std::filesystem::create_hard_link(root / "bd/b.wav", root / "_hard.wav");
    std::filesystem::copy_file(root / "bd/b.wav", root / "_copy.wav");
    log_init();
    int32_t rate = 44100;
    const std::string rs = root.str();
    const Sample *a = sample_bank_find_or_load("bd:1", rs.c_str(), rate);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->info.frames, 200);
    // Other indices, spellings, links: all lead to bd/b.wav.
    const char *same[] = {"bd:4", "bd:-2", "bd/1", "bd::1", "bd:1junk", "kit:1", "_linked.wav", "_hard.wav",
                          "./bd/b.wav", "-/../bd/b.wav" /* refused: not a spelling */};
    for (const char *name : same) {
        SCOPED_TRACE(name);
        const Sample *s = sample_bank_find_or_load(name, rs.c_str(), rate);
        if (std::string(name).find("..") != std::string::npos) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        EXPECT_EQ(s, a);
        // The name is remembered: the next request does not even resolve.
        EXPECT_EQ(sample_bank_find(name), a);
    }
    EXPECT_STREQ(a->name, "bd:1");
    // Equal content in another file is another file.
    const Sample *copy = sample_bank_find_or_load("_copy.wav", rs.c_str(), rate);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, a);
    // A file rewritten on disk is new to names not yet loaded; loaded names
    // keep their Sample.
    ASSERT_TRUE(write_wav(root / "bd/b.wav", 7, 1, 44100));
    const Sample *rewritten = sample_bank_find_or_load("bd:7", rs.c_str(), rate);
    ASSERT_NE(rewritten, nullptr);
    EXPECT_NE(rewritten, a);
    EXPECT_EQ(rewritten->info.frames, 7);
    EXPECT_EQ(sample_bank_find_or_load("bd:1", rs.c_str(), rate), a);
    EXPECT_EQ(a->info.frames, 200);
    // The same file at another engine rate is converted anew.
    rate = 48000;
    const Sample *faster = sample_bank_find_or_load("bd:10", rs.c_str(), rate);
    ASSERT_NE(faster, nullptr);
    EXPECT_NE(faster, rewritten);
    EXPECT_EQ(faster->info.samplerate, 48000);
    rate = 44100;
    EXPECT_EQ(sample_bank_find_or_load("bd:13", rs.c_str(), rate), rewritten);
    // A direct load of a loaded file gives its Sample without reading.
    EXPECT_EQ(sample_bank_load("bd:1", rs.c_str(), rate), rewritten);
    EXPECT_EQ(sample_bank_find("bd:1"), a); // a name keeps its first Sample
    EXPECT_EQ(sample_bank_find("BD:1"), nullptr);
    EXPECT_EQ(sample_bank_find("bd:1 "), nullptr);
    // The first index past the folder's end is noted, once for the folder.
    EXPECT_EQ(log_text(), "folder 'bd' has 3 files; bd:4 wraps to bd:1\n"
                          "refusing sample name -/../bd/b.wav: it leads outside the samples folder\n");
}

// Sets a file's modification time back to what it was, as a copy tool that
// keeps times does.
void set_mtime(const std::filesystem::path &path, const struct stat &before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SamplesIdentity, ARewriteIsAnotherFileEvenWithItsOldSizeAndTime) {
    TempDir root;
    ASSERT_TRUE(write_wav(root / "a.wav", 100, 1, 44100));
    SampleFile before, after;
    ASSERT_EQ(sample_file_identify((root / "a.wav").c_str(), &before), 1);
    struct stat status;
    ASSERT_EQ(stat((root / "a.wav").c_str(), &status), 0);
    // Same size, other values, the old modification time set back.
    ASSERT_TRUE(write_wav(root / "a.wav", 100, 1, 44100, [](int64_t, int) { return 0.25f; }));
    set_mtime(root / "a.wav", status);
    ASSERT_EQ(sample_file_identify((root / "a.wav").c_str(), &after), 1);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.modified_ns, before.modified_ns);
    EXPECT_EQ(sample_file_same(&before, &after), 0);
    EXPECT_EQ(sample_file_same(&after, &after), 1);
    errno = 0;
    EXPECT_EQ(sample_file_identify((root / "none.wav").c_str(), &after), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SamplesRefresh, ChangedFilesGiveTheirNewContentToNewFinds) {
    TempDir root;
    make_bd(root);
    root.mkdir("sn");
    ASSERT_TRUE(write_wav(root / "sn/x.wav", 50, 1, 44100));
    log_init();
    const std::string r = root.str();
    const Sample *a = sample_bank_find_or_load("bd:0", r.c_str(), RATE);
    const Sample *b = sample_bank_find_or_load("bd:1", r.c_str(), RATE);
    const Sample *c = sample_bank_find_or_load("bd:5", r.c_str(), RATE);
    const Sample *x = sample_bank_find_or_load("sn", r.c_str(), RATE);
    ASSERT_TRUE(a && b && c && x);
    const float first_value = a->data[0];

    // Nothing changed: nothing moves.
    EXPECT_EQ(sample_bank_refresh(r.c_str(), RATE, nullptr, -1), 0);
    EXPECT_EQ(sample_bank_find("bd:0"), a);

    // A.wav rewritten in place with its size and modification time kept; sn
    // changed too but is not looked at.
    struct stat status;
    ASSERT_EQ(stat((root / "bd/A.wav").c_str(), &status), 0);
    ASSERT_TRUE(write_wav(root / "bd/A.wav", 100, 1, 44100, [](int64_t, int) { return 0.5f; }));
    set_mtime(root / "bd/A.wav", status);
    ASSERT_TRUE(write_wav(root / "sn/x.wav", 70, 1, 44100));
    const char *bd[] = {"bd"};
    EXPECT_EQ(sample_bank_refresh(r.c_str(), RATE, bd, 1), 1);
    const Sample *a2 = sample_bank_find("bd:0");
    ASSERT_NE(a2, nullptr);
    EXPECT_NE(a2, a);
    EXPECT_EQ(a2->data[0], 0.5f);
    // The old Sample is kept whole for the Sounds that play it.
    EXPECT_EQ(a->data[0], first_value);
    EXPECT_EQ(a->info.frames, 100);
    EXPECT_EQ(sample_bank_find("bd:1"), b);
    EXPECT_EQ(sample_bank_find("sn"), x);

    // b.wav removed: bd:1 now names c.WAV, which bd:5 had already (5 mod 2
    // is 1, as 5 mod 3 was 2).
    std::filesystem::remove(root / "bd/b.wav");
    EXPECT_EQ(sample_bank_refresh(r.c_str(), RATE, bd, 1), 1);
    EXPECT_EQ(sample_bank_find("bd:1"), c);
    EXPECT_EQ(sample_bank_find("bd:5"), c);
    EXPECT_EQ(sample_bank_find("bd:0"), a2);

    // Every folder looked at: sn's new content; the folder bd gone, its
    // names forgotten, so the next request loads and says why it cannot.
    std::filesystem::remove_all(root / "bd");
    EXPECT_EQ(sample_bank_refresh(r.c_str(), RATE, nullptr, -1), 4);
    EXPECT_EQ(sample_bank_find("bd:0"), nullptr);
    EXPECT_EQ(sample_bank_find("bd:5"), nullptr);
    EXPECT_EQ(sample_bank_find("sn")->info.frames, 70);
    // Each file read anew is told once.
    const std::string told = "folder 'bd' has 3 files; bd:5 wraps to bd:2\npicked up the changed file " + r +
                             "/bd/A.wav\npicked up the changed file " + r + "/sn/x.wav\n";
    EXPECT_EQ(log_text(), told);
    EXPECT_EQ(sample_bank_find_or_load("bd:1", r.c_str(), RATE), nullptr);
    EXPECT_EQ(log_text(), told + "no folder 'bd' in samples root " + r + "\n");
    // A folder back again is found by the names that were forgotten.
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/new.wav", 33, 1, 44100));
    const Sample *back = sample_bank_find_or_load("bd:0", r.c_str(), RATE);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->info.frames, 33);
    EXPECT_EQ(sample_bank_find("bd:0"), back);
}

TEST(SamplesStates, SayWhatIsLoadedWhatWasRefusedAndTheMemory) {
    TempDir root;
    make_bd(root);
    root.touch("fake.wav", "not a sound");
    ASSERT_TRUE(write_wav(root / "slow.wav", 10, 1, 500));
    log_init();
    const std::string r = root.str();
    auto states = std::make_unique<SampleBankStates>();
    sample_bank_states(states.get());
    EXPECT_EQ(states->sample_count, 0);
    EXPECT_EQ(states->bytes, 0);
    const uint64_t before = states->generation;
    const Sample *a = sample_bank_find_or_load("bd:0", r.c_str(), RATE);
    const Sample *c = sample_bank_find_or_load("bd:2", r.c_str(), RATE);
    ASSERT_TRUE(a && c);
    EXPECT_EQ(sample_bank_find_or_load("bd:3", r.c_str(), RATE), a);  // shared, nothing new
    EXPECT_EQ(sample_bank_find_or_load("fake.wav", r.c_str(), RATE), nullptr);
    EXPECT_EQ(sample_bank_find_or_load("slow.wav", r.c_str(), RATE), nullptr);
    sample_bank_states(states.get());
    EXPECT_GT(states->generation, before);
    EXPECT_EQ(sample_bank_generation(), states->generation);
    ASSERT_EQ(states->sample_count, 2);
    EXPECT_EQ(states->samples[0], a);
    EXPECT_EQ(states->samples[1], c);
    EXPECT_EQ(states->bytes, (100 + 300) * (int64_t)sizeof(float));
    EXPECT_EQ(sample_bank_sample_bytes(c), 300 * (int64_t)sizeof(float));
    EXPECT_EQ(states->loading_count, 0);
    EXPECT_STREQ(a->path, (r + "/bd/A.wav").c_str());
    struct Refused { const char *file; const char *reason; };
    const Refused refused[] = {{"fake.wav", "not a sound file that libsndfile reads"},
                               {"slow.wav", "its rate of 500 Hz is below 1000 Hz"}};
    ASSERT_EQ(states->refused_count, 2);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(refused[i].file);
        SampleFile file;
        ASSERT_EQ(sample_file_identify((root / refused[i].file).c_str(), &file), 1);
        EXPECT_EQ(sample_file_same(&states->refused[i].file, &file), 1);
        EXPECT_STREQ(states->refused[i].reason, refused[i].reason);
    }
    // Only the newest refusals are kept, oldest first.
    for (int i = 0; i < MAX_REFUSALS; i++) EXPECT_EQ(sample_bank_load("fake.wav", r.c_str(), RATE), nullptr);
    sample_bank_states(states.get());
    EXPECT_EQ(states->refused_count, MAX_REFUSALS);
    EXPECT_STREQ(states->refused[0].reason, "not a sound file that libsndfile reads");
}

TEST(SamplesRegistry, RandomIndicesIntoOneFileKeepOneCopy) {
    // pad:0 to pad:N on a folder of one file: one Sample, however many
    // names, and the registry of 2048 Samples never fills. Past the name
    // table's size a new name still plays, looked up on disk each time.
    TempDir root;
    root.mkdir("pad");
    ASSERT_TRUE(write_wav(root / "pad/only.wav", 300, 1, 44100));
    ASSERT_TRUE(write_wav(root / "other.wav", 30, 1, 44100));
    log_init();
    const std::string rs = root.str();
    const Sample *first = sample_bank_find_or_load("pad:0", rs.c_str(), RATE);
    ASSERT_NE(first, nullptr);
    for (int i = 1; i < MAX_SAMPLE_NAMES; i++) {
        const std::string name = "pad:" + std::to_string(i * 7919);
        ASSERT_EQ(sample_bank_find_or_load(name.c_str(), rs.c_str(), RATE), first) << name;
    }
    // The wrap is noted once for the folder, not once a name.
    const std::string wrap = "folder 'pad' has 1 file; pad:7919 wraps to pad:0\n";
    EXPECT_EQ(log_text(), wrap);
    for (int i = 0; i < MAX_SAMPLE_NAMES; i += 997) {
        const std::string name = "pad:" + std::to_string(i * 7919);
        ASSERT_EQ(sample_bank_find(name.c_str()), first) << name;
    }
    // The table is full: a new name plays but is not remembered, said once.
    for (const char *name : {"pad:-1", "pad:-2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sample_bank_find_or_load(name, rs.c_str(), RATE), first);
        EXPECT_EQ(sample_bank_find(name), nullptr);
    }
    // A new file is still loaded and registered, its name unknown.
    const Sample *other = sample_bank_find_or_load("other.wav", rs.c_str(), RATE);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->info.frames, 30);
    EXPECT_EQ(sample_bank_find("other.wav"), nullptr);
    EXPECT_EQ(sample_bank_find_or_load("other.wav", rs.c_str(), RATE), other);
    EXPECT_EQ(log_text(), wrap + "sample name table is full (65536 names): sample pad:-1 and later new names are "
                                 "looked up on disk each time\n");
}

TEST(SamplesRegistry, NamesAreCutTo255Characters) {
    TempDir root;
    make_bd(root);
    log_init();
    // Whatever follows the index is ignored, so the long name loads bd's A.wav.
    const std::string name = "bd:0" + std::string(400, '#');
    const Sample *s = sample_bank_load(name.c_str(), root.str().c_str(), RATE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->name), name.substr(0, 255));
    EXPECT_EQ(sample_bank_find(name.substr(0, 255).c_str()), s);
    EXPECT_EQ(s->info.frames, 100);
}

TEST(SamplesRegistry, FullRegistryRefusesTheLoad) {
    TempDir root;
    make_bd(root);
    log_init();
    static Sample made[MAX_SAMPLES];
    static float silence[4];
    for (int i = 0; i < MAX_SAMPLES; i++) {
        snprintf(made[i].name, sizeof made[i].name, "made:%d", i);
        made[i].info.frames = 4;
        made[i].info.channels = 1;
        made[i].info.samplerate = 44100;
        made[i].data = silence;
        ASSERT_TRUE(sample_bank_register(&made[i])) << i;
    }
    EXPECT_EQ(sample_bank_find("made:0"), &made[0]);
    EXPECT_EQ(sample_bank_find("made:2047"), &made[2047]);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(sample_bank_find_or_load("bd", root.str().c_str(), RATE), nullptr);
    EXPECT_EQ(sample_bank_find("bd"), nullptr);
    static Sample extra = {};
    snprintf(extra.name, sizeof extra.name, "extra");
    EXPECT_FALSE(sample_bank_register(&extra));
    EXPECT_EQ(log_text(), "sample registry is full (2048 samples), could not add sample bd\n"
                          "sample registry is full (2048 samples), could not add sample extra\n");
}

TEST(SamplesRegistry, ResetEmptiesTheRegistryAndReleaseFreesALoadedSample) {
    // The fuzz harness loads, resets and releases over and over: the registry
    // must start empty again, and a released Sample leaves nothing behind
    // (LeakSanitizer checks the ASan build).
    TempDir root;
    make_bd(root);
    log_init();
    static Sample made = {};
    snprintf(made.name, sizeof made.name, "made");
    ASSERT_TRUE(sample_bank_register(&made));
    Sample *first = sample_bank_load("bd:1", root.str().c_str(), RATE);
    ASSERT_NE(first, nullptr);
    sample_bank_reset();
    EXPECT_EQ(sample_bank_find("bd:1"), nullptr);
    EXPECT_EQ(sample_bank_find("made"), nullptr);
    EXPECT_EQ(made.name, std::string("made"));  // what a caller registered is left alone
    sample_bank_release(first);
    sample_bank_release(nullptr);
    Sample *second = sample_bank_load("bd:1", root.str().c_str(), RATE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(sample_bank_find("bd:1"), second);
    EXPECT_EQ(second->info.frames, 200);
    EXPECT_EQ(log_text(), "");
    sample_bank_reset();
    sample_bank_release(second);
}

TEST(SamplesPreload, LoadsEveryFolderFileAndLogsEachName) {
    TempDir root;
    root.mkdir("a");
    ASSERT_TRUE(write_wav(root / "a/one.wav", 100, 1, 44100));
    ASSERT_TRUE(write_wav(root / "a/two.wav", 200, 1, 44100));
    root.mkdir("b");
    root.touch("b/readme.txt");
    ASSERT_TRUE(write_wav(root / "x.wav", 50, 1, 44100));
    log_init();
    sample_bank_preload(root.str().c_str(), RATE);
    EXPECT_EQ(log_text(), "preloading ..\n> a:0\n> a:1\npreload done.\n");
    const Sample *a0 = sample_bank_find("a:0");
    ASSERT_NE(a0, nullptr);
    EXPECT_EQ(a0->info.frames, 100);
    ASSERT_NE(sample_bank_find("a:1"), nullptr);
    EXPECT_EQ(sample_bank_find("a:1")->info.frames, 200);
    EXPECT_EQ(sample_bank_find("x.wav"), nullptr);
    EXPECT_EQ(sample_bank_find("x"), nullptr);
    // Found, not loaded again; the bare folder name leads to the same file,
    // so it shares that Sample once asked for.
    EXPECT_EQ(sample_bank_find_or_load("a:0", root.str().c_str(), RATE), a0);
    EXPECT_EQ(sample_bank_find("a"), nullptr);
    EXPECT_EQ(sample_bank_find_or_load("a", root.str().c_str(), RATE), a0);
    // A second preload skips what is registered but still names it.
    log_clear();
    sample_bank_preload(root.str().c_str(), RATE);
    EXPECT_EQ(log_text(), "preloading ..\n> a:0\n> a:1\npreload done.\n");
    EXPECT_EQ(sample_bank_find("a:0"), a0);
}

TEST(SamplesPreload, FolderNamesThatAreNotPlainResolveThroughTheirFolderPart) {
    TempDir root;
    root.mkdir("my-kit");
    ASSERT_TRUE(write_wav(root / "my-kit/x.wav", 10, 1, 44100));
    log_init();
    sample_bank_preload(root.str().c_str(), RATE);
    const std::string r = root.str();
    EXPECT_EQ(log_text(), "preloading ..\n> my-kit:0\nno folder 'my' or file 'my-kit:0' in samples root " + r +
                              " (a name's folder is its leading letters and digits: folder 'my-kit' cannot be "
                              "named)\npreload done.\n");
    EXPECT_EQ(sample_bank_find("my-kit:0"), nullptr);
}

TEST(SamplesPreload, LinkedFoldersAreFollowedAndOtherEntriesSkipped) {
    TempDir top;
    top.mkdir("elsewhere");
    ASSERT_TRUE(write_wav(top / "elsewhere/k.wav", 30, 1, 44100));
    top.mkdir("root");
    std::filesystem::create_directory_symlink(top / "elsewhere", top / "root/kit");
    std::filesystem::create_symlink(top / "nowhere", top / "root/dangling");
    top.touch("root/plain.txt");
    log_init();
    sample_bank_preload((top / "root").c_str(), RATE);
    EXPECT_EQ(log_text(), "preloading ..\n> kit:0\npreload done.\n");
    ASSERT_NE(sample_bank_find("kit:0"), nullptr);
    EXPECT_EQ(sample_bank_find("kit:0")->info.frames, 30);
}

TEST(SamplesPreload, RootThatIsNotAFolderLogsNothing) {
    TempDir top;
    top.touch("file");
    log_init();
    for (const std::string &root : {(top / "file").string(), (top / "missing").string()}) {
        SCOPED_TRACE(root);
        sample_bank_preload(root.c_str(), RATE);
        EXPECT_EQ(log_text(), "");
    }
}

TEST(SamplesThreads, ConcurrentLoadsAndLookupsSeeWholeSamples) {
    Watchdog watchdog;
    TempDir root;
    root.mkdir("kit");
    constexpr int FILES = 12;
    for (int i = 0; i < FILES; i++)
        ASSERT_TRUE(write_wav(root / ("kit/" + std::to_string(100 + i) + ".wav"), 100 + i, 1, 22050));
    log_init();
    const std::string r = root.str();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // A reader scanning the registry the way the OSC thread does.
    std::thread reader([&] {
        for (int round = 0; round < 1000000 && !stop.load(); round++)
            for (int i = 0; i < FILES; i++) {
                const std::string name = "kit:" + std::to_string(i);
                const Sample *s = sample_bank_find(name.c_str());
                if (s && (s->data == nullptr || s->info.samplerate != 44100 || name != s->name)) bad.fetch_add(1);
            }
    });
    std::vector<std::thread> loaders;
    std::atomic<int> failed{0};
    for (int t = 0; t < 3; t++)
        loaders.emplace_back([&, t] {
            for (int i = t; i < FILES; i += 3) {
                const std::string name = "kit:" + std::to_string(i);
                if (!sample_bank_find_or_load(name.c_str(), r.c_str(), RATE)) failed.fetch_add(1);
            }
        });
    for (std::thread &l : loaders) l.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    for (int i = 0; i < FILES; i++) {
        const std::string name = "kit:" + std::to_string(i);
        const Sample *s = sample_bank_find(name.c_str());
        ASSERT_NE(s, nullptr) << name;
        // Input frames 100 + i at double the rate.
        EXPECT_NEAR((double)s->info.frames, 2.0 * (100 + i), 12.0) << name;
    }
    EXPECT_EQ(log_text(), "");
}

TEST(SamplesThreads, NamesOfOneFileLoadedAtOnceShareOneSample) {
    // Several workers asked at the same moment for different names of one
    // file: one reads it, the others wait for it and share the Sample.
    Watchdog watchdog;
    TempDir root;
    constexpr int ROUNDS = 4;
    constexpr int THREADS = 4;
    for (int r = 0; r < ROUNDS; r++) {
        root.mkdir("pad" + std::to_string(r));
        // Converted at load, so each load takes long enough to overlap.
        ASSERT_TRUE(write_wav(root / ("pad" + std::to_string(r) + "/x.wav"), 20000, 1, 22050));
    }
    log_init();
    const std::string rs = root.str();
    for (int r = 0; r < ROUNDS; r++) {
        SCOPED_TRACE(r);
        std::atomic<int> ready{0};
        const Sample *got[THREADS] = {};
        std::vector<std::thread> loaders;
        for (int t = 0; t < THREADS; t++)
            loaders.emplace_back([&, t] {
                const std::string name = "pad" + std::to_string(r) + ":" + std::to_string(t);
                ready.fetch_add(1);
                while (ready.load() < THREADS) std::this_thread::yield();
                got[t] = sample_bank_find_or_load(name.c_str(), rs.c_str(), RATE);
            });
        for (std::thread &l : loaders) l.join();
        ASSERT_NE(got[0], nullptr);
        for (int t = 1; t < THREADS; t++) EXPECT_EQ(got[t], got[0]) << "thread " << t;
        for (int t = 0; t < THREADS; t++) {
            const std::string name = "pad" + std::to_string(r) + ":" + std::to_string(t);
            EXPECT_EQ(sample_bank_find(name.c_str()), got[0]) << name;
        }
    }
    // Nothing but the note of each folder's first wrap, whichever thread
    // came first: "padR:1", ":2" or ":3" wraps to "padR:0".
    std::istringstream lines(log_text());
    std::string line;
    std::set<std::string> noted;
    while (std::getline(lines, line)) {
        const std::string folder = line.substr(line.find('\'') + 1, 4);
        const std::string lead = "folder '" + folder + "' has 1 file; " + folder + ":";
        const std::string tail = " wraps to " + folder + ":0";
        EXPECT_TRUE(line == lead + "1" + tail || line == lead + "2" + tail || line == lead + "3" + tail) << line;
        EXPECT_TRUE(noted.insert(folder).second) << line;
    }
    EXPECT_EQ(noted.size(), (size_t)ROUNDS);
}
