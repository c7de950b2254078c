// The tables of the program's settings, and where the samples are when no
// one says.
#include "app/settings.h"

#include <unistd.h>

#include <climits>
#include <system_error>
#include <vector>

#include "samples/samples.h"

namespace fs = std::filesystem;

// Holds the choices that the settings index into, and works out two values a user may leave open:
// the pool size and the samples root. The search for a root puts the same question to each
// candidate, whether some folder in it lists a WAV file, and takes the first that passes. The
// answer is read from the disk on each call and not kept.
const int32_t SAMPLE_RATES[SAMPLE_RATE_COUNT] = {16000, 22050, 32000, 44100, 48000, 88200, 96000};
const char *const BACKEND_NAMES[BACKEND_COUNT] = {"sdl2", "portaudio"};

const char *backend_name(const AppSettings &settings) { return BACKEND_NAMES[settings.backend_index == 1 ? 1 : 0]; }
const int32_t BLOCK_SIZES[BLOCK_SIZE_COUNT] = {64, 128, 256, 512, 1024, 2048};

int32_t pool_records(const AppSettings &settings) {
    // A pool given outright is returned unclamped. The bounds below hold for the derived one:
    // polyphony 8 gives 512, 300 gives 600, 10000 gives 16384.
    if (settings.pool > 0) return settings.pool;
    const int32_t twice = settings.polyphony * 2;
    return twice < 512 ? 512 : twice > 16384 ? 16384 : twice;
}

bool holds_sample_folders(const fs::path &folder) {
    RootListing listing;
    if (sample_bank_list_root(folder.c_str(), &listing, nullptr) < 0) return false;
    bool found = false;
    // Ends at the first folder with a WAV file; a folder that fails to list counts as one without.
    for (int32_t i = 0; i < listing.folder_count && !found; i++) {
        WavListing wavs;
        found = sample_bank_list_folder((folder / listing.folders[i]).c_str(), &wavs) > 0;
        wav_listing_free(&wavs);
    }
    root_listing_free(&listing);
    return found;
}

fs::path demo_kit_folder() {
    std::vector<fs::path> places;
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const fs::path beside = fs::path(self).parent_path().parent_path();
        // In the build tree: build/app/vorn, build/demo-kit.
        places.push_back(beside / "demo-kit");
        // Installed where the prefix may have moved: bin/vorn, share/vorn/demo-kit.
        const fs::path relative = VORN_DEMO_KIT_RELATIVE;
        // Appending an absolute path with / would discard beside, so only a relative one is tried
        // here.
        if (relative.is_relative()) places.push_back(beside / relative);
    }
    places.push_back(VORN_DEMO_KIT_DIR);
    for (const fs::path &place : places) {
        std::error_code ec;
        if (holds_sample_folders(place)) return fs::weakly_canonical(place, ec);
    }
    return {};
}

fs::path default_samples_root(std::string *why) {
    const fs::path local = "./samples/";
    if (holds_sample_folders(local)) {
        if (why) why->clear();
        return local;
    }
    const fs::path kit = demo_kit_folder();
    if (!kit.empty()) {
        if (why) *why = "the demo kit, as ./samples/ holds no sample folders";
        return kit;
    }
    if (why) *why = "./samples/ holds no sample folders, and no demo kit was found";
    return local;
}
