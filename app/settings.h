// The program's settings: one record that the command line and the settings
// file fill, the panel edits, and the start path hands to the engine and the
// OSC server once; and the tables that name the choices among them. Main
// thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// They reach the engine once, at Start; "Save settings" writes them to the
// settings file.
struct AppSettings {
    char osc_port_text[64] = {};       // the options write "7771"; handed to server_init
    int32_t osc_port = 0;              // 0 until the panel's first frame reads osc_port_text
    int32_t backend_index = 0;         // into BACKEND_NAMES: 0 "sdl2", 1 "portaudio"
    std::string output_device;         // as the backend lists it; "" for its default
    int32_t output_device_index = -1;  // the backend's index of output_device
    int32_t channels = 2;
    int32_t sample_rate_index = 3;     // into SAMPLE_RATES: 44100
    bool compressor_on = true;
    bool shape_gain_compensation = false;
    int32_t gain_db = -18;
    bool late_trigger = true;
    int32_t workers = 2;
    int32_t polyphony = 8;             // Sounds that play before a new one shortens the oldest
    int32_t pool = 0;                  // records; 0 for max(512, 2 x polyphony)
    int32_t block_frames = 1024;       // the block size asked of the driver, one of BLOCK_SIZES
    bool limiter_on = false;           // the output's peak limiter
    int32_t receive_buffer_kb = 4096;  // the OSC socket's receive buffer asked for, KiB
    std::filesystem::path samples_root = "./samples/";
    bool preload = false;              // no widget: only the command line and the file set it
    // "Record set": ticked before Start, the recording starts with the
    // engine; ticked after, at once. record_file is --record's FILE; empty,
    // the recorder names the file by the date and time.
    bool record_set = false;
    std::string record_file;
    // The window's: text and widgets scaled by font_scale (times what the
    // display's DPI asks for), and its size at launch; 0 x 0 for the default.
    float font_scale = 1.0f;
    int32_t window_width = 0;
    int32_t window_height = 0;
};

constexpr int BLOCK_SIZE_COUNT = 6;
extern const int32_t BLOCK_SIZES[BLOCK_SIZE_COUNT];
// The records of the pool that settings ask for: pool, or max(512, 2 x
// polyphony), at most 16384, when pool is 0.
int32_t pool_records(const AppSettings &settings);

// The font scale's range, and the window's: controls stay usable down to
// the least size.
constexpr float FONT_SCALE_MIN = 0.75f;
constexpr float FONT_SCALE_MAX = 4.0f;
constexpr int32_t WINDOW_MIN_WIDTH = 320;
constexpr int32_t WINDOW_MIN_HEIGHT = 400;
constexpr int32_t WINDOW_MAX_SIDE = 16384;

constexpr int SAMPLE_RATE_COUNT = 7;
extern const int32_t SAMPLE_RATES[SAMPLE_RATE_COUNT];
// The drivers' names by backend_index.
constexpr int BACKEND_COUNT = 2;
extern const char *const BACKEND_NAMES[BACKEND_COUNT];

// The driver's name that settings choose; an index out of range chooses SDL2.
const char *backend_name(const AppSettings &settings);

// Whether folder holds at least one folder with a WAV file in it: a samples
// root with something to play.
bool holds_sample_folders(const std::filesystem::path &folder);
// The demo kit that the build makes (build/demo-kit, beside the program's
// own folder) or that is installed with the program: the first of them that
// holds sample folders, or an empty path.
std::filesystem::path demo_kit_folder();
// Where a run looks for samples when it is not told: ./samples/ when it
// holds sample folders (a performer's own, in the folder Vorn is started
// in), else the demo kit, else ./samples/ all the same. *why, when given,
// says which for the banner: "" for ./samples/ with folders in it, else a
// sentence.
std::filesystem::path default_samples_root(std::string *why = nullptr);
