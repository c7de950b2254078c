// Tests of the sample bank: the WAV listing, name resolution (and the
// refusal of names that lead outside the root), loading with and without
// rate conversion, the registry, preloading, and loads on several threads.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <samplerate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "engine/audio.h"
#include "fixtures.h"
#include "samples/samples.h"

namespace {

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
    relaxed_store(engine_sample_rate, 44100);
    const Sample *s = sample_bank_load("bd:3", root.str().c_str());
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
        EXPECT_EQ(sample_bank_load(name, root.c_str()), nullptr);
        const std::string refusal = std::string("refusing sample name ") + name +
                                    ": it leads outside the samples folder\n";
        EXPECT_EQ(log_text(), refusal + refusal);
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
    relaxed_store(engine_sample_rate, 44100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Sample *s = sample_bank_load(c.name, root.str().c_str());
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
        relaxed_store(engine_sample_rate, c.engine_rate);
        const std::string name = "s:" + std::to_string(c.file_rate) + "_" + std::to_string(c.engine_rate);
        const Sample *s = sample_bank_load(name.c_str(), root.str().c_str());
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
    relaxed_store(engine_sample_rate, 44100);
    const Sample *s = sample_bank_load("m", root.str().c_str());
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
    relaxed_store(engine_sample_rate, 44100);
    const Sample *first = sample_bank_find_or_load("m:0", root.str().c_str());
    ASSERT_NE(first, nullptr);
    const int64_t frames = first->info.frames;
    relaxed_store(engine_sample_rate, 48000);
    EXPECT_EQ(sample_bank_find_or_load("m:0", root.str().c_str()), first);
    EXPECT_EQ(first->info.samplerate, 44100);
    EXPECT_EQ(first->info.frames, frames);
    const Sample *other = sample_bank_find_or_load("m:1", root.str().c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->info.samplerate, 48000);
}

TEST(SamplesLoad, FilesThatCannotBeOpenedAreReportedEachTime) {
    TempDir root;
    make_bd(root);
    root.mkdir("bd/loop.wav"); // listed like a file, last in byte order
    root.mkdir("txt");
    root.touch("txt/readme.txt");
    root.touch("fake.wav", "this is not a sound file");
    const std::string r = root.str();
    log_init();
    relaxed_store(engine_sample_rate, 44100);
    struct Case { const char *name; std::string path; };
    // The listing of bd is A.wav, b.wav, c.WAV, loop.wav.
    const Case cases[] = {{"bd:3", r + "/bd/loop.wav"}, {"missing", r + "/missing"}, {"txt:0", r + "/txt:0"},
                          {"fake.wav", r + "/fake.wav"}, {"", r + "/"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = "could not open sound file " + c.path + " for sample " + c.name + "\n";
        log_clear();
        EXPECT_EQ(sample_bank_find_or_load(c.name, r.c_str()), nullptr);
        EXPECT_EQ(sample_bank_find_or_load(c.name, r.c_str()), nullptr); // tried and reported again
        EXPECT_EQ(log_text(), message + message);
        EXPECT_EQ(sample_bank_find(c.name), nullptr);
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
    relaxed_store(engine_sample_rate, 44100);
    testing::internal::CaptureStderr();
    const Sample *s = sample_bank_load("p", root.str().c_str());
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
    // 44100 / 1 is far beyond the converter's largest ratio.
    TempDir root;
    root.mkdir("slow");
    ASSERT_TRUE(write_wav(root / "slow/x.wav", 10, 1, 1));
    log_init();
    relaxed_store(engine_sample_rate, 44100);
    EXPECT_EQ(sample_bank_load("slow", root.str().c_str()), nullptr);
    EXPECT_EQ(sample_bank_find("slow"), nullptr);
    EXPECT_FALSE(src_is_valid_ratio(44100.0));
    // The text libsamplerate gives for this call.
    float in[10] = {}, out[64];
    SRC_DATA src = {};
    src.data_in = in;
    src.input_frames = 10;
    src.data_out = out;
    src.output_frames = 64;
    src.src_ratio = 44100.0;
    const int error = src_simple(&src, SRC_SINC_BEST_QUALITY, 1);
    ASSERT_NE(error, 0);
    EXPECT_EQ(log_text(), std::string("could not convert sample slow from 1 to 44100 Hz: ") + src_strerror(error) + "\n");
}

TEST(SamplesRegistry, OneLoadServesRepeatedRequests) {
    TempDir root;
    make_bd(root);
    log_init();
    relaxed_store(engine_sample_rate, 44100);
    const std::string rs = root.str();
    EXPECT_EQ(sample_bank_find("bd:1"), nullptr);
    const Sample *a = sample_bank_find_or_load("bd:1", rs.c_str());
    ASSERT_NE(a, nullptr);
    // The file changing on disk does not change the loaded Sample.
    ASSERT_TRUE(write_wav(root / "bd/b.wav", 7, 1, 44100));
    EXPECT_EQ(sample_bank_find_or_load("bd:1", rs.c_str()), a);
    EXPECT_EQ(a->info.frames, 200);
    // The key is the requested name: other names for the same file are
    // separate Samples, and a load does not look in the registry.
    const Sample *b = sample_bank_find_or_load("bd:4", rs.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->info.frames, 7);
    const Sample *again = sample_bank_load("bd:1", rs.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, a);
    EXPECT_EQ(sample_bank_find("bd:1"), a); // the earlier one answers
    EXPECT_EQ(sample_bank_find("BD:1"), nullptr);
    EXPECT_EQ(sample_bank_find("bd:1 "), nullptr);
}

TEST(SamplesRegistry, NamesAreCutTo255Characters) {
    TempDir root;
    make_bd(root);
    log_init();
    relaxed_store(engine_sample_rate, 44100);
    // Whatever follows the index is ignored, so the long name loads bd's A.wav.
    const std::string name = "bd:0" + std::string(400, '#');
    const Sample *s = sample_bank_load(name.c_str(), root.str().c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->name), name.substr(0, 255));
    EXPECT_EQ(sample_bank_find(name.substr(0, 255).c_str()), s);
    EXPECT_EQ(s->info.frames, 100);
}

TEST(SamplesRegistry, FullRegistryRefusesTheLoad) {
    TempDir root;
    make_bd(root);
    log_init();
    relaxed_store(engine_sample_rate, 44100);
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
    EXPECT_EQ(sample_bank_find_or_load("bd", root.str().c_str()), nullptr);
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
    relaxed_store(engine_sample_rate, 44100);
    static Sample made = {};
    snprintf(made.name, sizeof made.name, "made");
    ASSERT_TRUE(sample_bank_register(&made));
    Sample *first = sample_bank_load("bd:1", root.str().c_str());
    ASSERT_NE(first, nullptr);
    sample_bank_reset();
    EXPECT_EQ(sample_bank_find("bd:1"), nullptr);
    EXPECT_EQ(sample_bank_find("made"), nullptr);
    EXPECT_EQ(made.name, std::string("made"));  // what a caller registered is left alone
    sample_bank_release(first);
    sample_bank_release(nullptr);
    Sample *second = sample_bank_load("bd:1", root.str().c_str());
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
    relaxed_store(engine_sample_rate, 44100);
    sample_bank_preload(root.str().c_str());
    EXPECT_EQ(log_text(), "preloading ..\n> a:0\n> a:1\npreload done.\n");
    const Sample *a0 = sample_bank_find("a:0");
    ASSERT_NE(a0, nullptr);
    EXPECT_EQ(a0->info.frames, 100);
    ASSERT_NE(sample_bank_find("a:1"), nullptr);
    EXPECT_EQ(sample_bank_find("a:1")->info.frames, 200);
    EXPECT_EQ(sample_bank_find("x.wav"), nullptr);
    EXPECT_EQ(sample_bank_find("x"), nullptr);
    // Found, not loaded again; the bare folder name is a separate Sample.
    EXPECT_EQ(sample_bank_find_or_load("a:0", root.str().c_str()), a0);
    EXPECT_EQ(sample_bank_find("a"), nullptr);
    const Sample *bare = sample_bank_find_or_load("a", root.str().c_str());
    ASSERT_NE(bare, nullptr);
    EXPECT_NE(bare, a0);
    // A second preload skips what is registered but still names it.
    log_clear();
    sample_bank_preload(root.str().c_str());
    EXPECT_EQ(log_text(), "preloading ..\n> a:0\n> a:1\npreload done.\n");
    EXPECT_EQ(sample_bank_find("a:0"), a0);
}

TEST(SamplesPreload, FolderNamesThatAreNotPlainResolveThroughTheirFolderPart) {
    TempDir root;
    root.mkdir("my-kit");
    ASSERT_TRUE(write_wav(root / "my-kit/x.wav", 10, 1, 44100));
    log_init();
    relaxed_store(engine_sample_rate, 44100);
    sample_bank_preload(root.str().c_str());
    const std::string r = root.str();
    EXPECT_EQ(log_text(), "preloading ..\n> my-kit:0\ncould not open sound file " + r + "/my-kit:0 for sample my-kit:0\n"
                          "preload done.\n");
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
    relaxed_store(engine_sample_rate, 44100);
    sample_bank_preload((top / "root").c_str());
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
        sample_bank_preload(root.c_str());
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
    relaxed_store(engine_sample_rate, 44100);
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
                if (!sample_bank_find_or_load(name.c_str(), r.c_str())) failed.fetch_add(1);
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
