// The Samples view in the window: every folder of the samples root with its
// file count and a light while one of its Sounds plays, each file's state
// (not loaded, loading, loaded with its memory, refused with the reason), a
// filter, the memory in use and a Rescan button; the selected file's length,
// channels, rate and waveform, "Copy name" (folder:index), and auditioning a
// file by clicking it or pressing Return on it (a second time stops it).
//
// Threads: the listing, the match against the bank and the filtered index
// are made on a thread of the view's own, and a file's waveform on another,
// never on the main thread; each result is published as an immutable
// snapshot under lock_, which the frame loop takes once a frame (copying
// three shared pointers) and draws from. Drawing then costs the rows in
// view, however large the root. The rest of the view is the main thread's.
#pragma once

#include <imgui.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/samples_list.h"
#include "engine/audio.h"
#include "osc/server.h"
#include "samples/samples.h"

class SamplesView {
public:
    SamplesView() = default;
    ~SamplesView();
    SamplesView(const SamplesView &) = delete;
    SamplesView &operator=(const SamplesView &) = delete;

    // Draws the view in the current window, within height (0: the rest of
    // it; less than a few lines: the totals on one line), for root; a root other than the last one is listed anew (off the
    // main thread). While the engine runs, files can be auditioned. Main
    // thread, between ImGui::NewFrame and ImGui::Render.
    void draw(const std::filesystem::path &root, float height, bool engine_running);
    // Lists everything again, and asks the bank for a rescan of its own.
    void rescan();
    // Stops the view's threads; drawing starts them again.
    void stop();

    // Wiring. The program wakes its frame loop here when a new snapshot is
    // ready (called on the view's thread); tests leave it empty.
    std::function<void()> on_change;
    // Called after each interactive widget with its label, as the panel does.
    std::function<void(const char *label)> item_hook;
    // Called on the view's thread before each full listing; tests hold it
    // there to see that frames are drawn meanwhile.
    std::function<void()> before_listing;
    // Started on a root once it is listed (sample_bank_watch_start with rate
    // 0, so that changes on disk show before the engine runs); nullptr: not.
    int (*watcher)(const char *root, int32_t rate, int flags) = nullptr;
    // What an audition calls; tests put recorders here.
    int (*auditioner)(const char *name, int32_t index, SoundRef *ref) = play_audition;
    void (*stopper)(SoundRef ref) = audio_stop_sound;
    int (*alive)(SoundRef ref) = audio_sound_alive;
    int32_t (*playing)(const Sample **out, int32_t max) = audio_playing_samples;

    // What the frame shows, for tests.
    struct Snapshot {
        std::shared_ptr<const BankListing> listing;
        std::shared_ptr<const BankStates> states;
        std::shared_ptr<const std::vector<int32_t>> shown;  // folders passing the filter, in order
        std::string filter;                                 // what shown was made for
        bool demo_kit = false;                              // the root is the demo kit
        int32_t listed = 0;                                 // folders listed so far by a listing under way
        bool busy = false;                                  // a listing is under way
    };
    Snapshot snapshot() const;
    // Rows the list shows: the folders passing the filter and the files of
    // those that are open.
    int64_t row_count() const { return rows_; }
    // The selected file's name as "Copy name" gives it ("" when none).
    std::string selected_name() const;
    // Open or close a folder, select a file, set the filter: as clicks and
    // typing do.
    void open_folder(const std::string &name, bool open);
    void select(const std::string &folder, int32_t file);
    void set_filter(const std::string &filter);
    bool auditioning() const { return audition_.serial != 0; }

private:
    struct Row {
        int32_t folder = -1;   // into the listing
        int32_t file = -1;     // into its files; -1 for the folder's own row
    };
    void start();
    void run_lister();
    void run_detail();
    void publish(Snapshot next);
    Row row_at(int64_t row) const;
    void lay_out_rows();
    void draw_summary();
    void draw_header(bool engine_running);
    void draw_rows(float height, bool engine_running);
    void draw_folder_row(const Row &row, bool lit);
    void draw_file_row(const Row &row, bool engine_running);
    void draw_detail(bool engine_running);
    void keys(bool engine_running);
    void audition(const Row &row, bool engine_running);
    void light_folders();
    std::string name_of(const Row &row) const;
    void mark(const char *label) const {
        if (item_hook) item_hook(label);
    }

    // Guards everything the two threads share: the requests and the snapshot.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::thread lister_, detailer_;
    bool stopping_ = false;
    // Requests to the lister.
    std::filesystem::path root_wanted_;
    uint64_t root_asked_ = 0;           // raised by every new root and rescan
    std::string filter_wanted_;
    // The listing under way can be stopped (a new root asked for).
    int32_t cancel_ = 0;
    std::atomic<int32_t> listed_{0};
    Snapshot published_;
    // Requests to the detailer: the file to look at, and the result.
    std::string detail_wanted_;         // a path
    std::string detail_done_;           // the path the overview is of
    std::shared_ptr<const SampleOverview> overview_;
    int32_t detail_cancel_ = 0;

    // The main thread's.
    Snapshot frame_;                    // the snapshot this frame draws
    std::filesystem::path root_;        // the root last drawn for
    std::vector<std::string> open_;     // folders shown open, by name
    struct Open {
        int64_t row;                    // the row of the folder
        int32_t folder;
        int32_t files;
    };
    std::vector<Open> laid_out_;        // open folders that pass the filter, in row order
    int64_t rows_ = 0;
    std::string selected_folder_;
    int32_t selected_file_ = -1;
    bool scroll_to_selected_ = false;
    char filter_text_[128] = {};
    SoundRef audition_ = {-1, 0};
    std::string audition_key_;          // folder and index of the Sound auditioned
    std::vector<int32_t> lit_;          // folders whose Sounds play, sorted
    std::vector<const Sample *> now_;   // the Samples playing, room kept from frame to frame
    bool listed_once_ = false;
};
