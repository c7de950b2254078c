// The Samples view: its two threads (the lister, which lists the root, keeps
// up with changes, matches the bank and filters; the detailer, which reads
// a selected file's waveform) and the frame's drawing from their snapshot.
#include "app/samples_view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "app/settings.h"

namespace fs = std::filesystem;

namespace {

// How often the lister looks at the bank's state and its changes without
// being asked: what loads and plays shows this much later at most.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);
// The waveform's height, in lines of text.
constexpr float WAVE_LINES = 1.0f;
// Given less than this many lines, the view shows its totals on one line.
constexpr float COMPACT_LINES = 4.5f;

// Green marks what is loaded or playing, amber what is under way or needs a look, red what failed
// or was refused.
const ImVec4 GREEN(0.35f, 0.85f, 0.35f, 1.0f);
const ImVec4 AMBER(1.0f, 0.7f, 0.2f, 1.0f);
const ImVec4 RED(1.0f, 0.4f, 0.35f, 1.0f);
const ImVec4 GREY(0.6f, 0.6f, 0.6f, 1.0f);

// Works byte by byte. The cast matters because tolower takes unsigned char values, and a byte
// above 0x7F may be negative as a plain char.
std::string lower_case(std::string text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

// The folders whose name or file names hold filter (any case), in order.
std::vector<int32_t> filtered(const BankListing &listing, const std::string &filter) {
    std::vector<int32_t> shown;
    shown.reserve(listing.folders.size());
    // The listing's lower field is already in lower case, so lowering the filter once is enough
    // for a match in any case.
    const std::string want = lower_case(filter);
    // Indices are pushed in rising order, and lay_out_rows depends on that for its binary search
    // of the result.
    for (size_t f = 0; f < listing.folders.size(); f++)
        if (want.empty() || listing.folders[f].lower.find(want) != std::string::npos) shown.push_back((int32_t)f);
    return shown;
}

// Compares what the paths lead to rather than their text. With the error code, a path that cannot
// be looked at makes the answer false instead of throwing.
bool same_folder(const fs::path &a, const fs::path &b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, ec);
}

// IsKeyPressed repeats by default, so a held arrow key keeps moving the selection.
bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); }

}  // namespace

// A std::thread destroyed while still joinable ends the program, so both have to be joined before
// the members go.
SamplesView::~SamplesView() { stop(); }

// draw calls this on every frame, and a running lister makes it return at once. stopping_ can be
// cleared without the lock because neither thread exists yet.
void SamplesView::start() {
    if (lister_.joinable()) return;
    stopping_ = false;
    lister_ = std::thread(&SamplesView::run_lister, this);
    detailer_ = std::thread(&SamplesView::run_detail, this);
}

void SamplesView::stop() {
    {
        // The flags change under the lock so that a thread which has tested its wait condition but
        // is not yet asleep cannot miss them. The two cancels cut short a long listing or file
        // reading, which would otherwise hold up the joins.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        std::atomic_ref<int32_t>(cancel_).store(1, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(detail_cancel_).store(1, std::memory_order_relaxed);
    }
    // Both threads wait on this one condition variable, so notify_one might wake the wrong one.
    // The lock is released by now, since the threads need it to leave their waits.
    wake_.notify_all();
    if (lister_.joinable()) lister_.join();
    if (detailer_.joinable()) detailer_.join();
    // A root drawn afterwards is listed anew.
    root_.clear();
}

SamplesView::Snapshot SamplesView::snapshot() const {
    // Copying the snapshot copies shared pointers to const data, so the lock is held briefly and
    // the frame then reads without it. The folder count comes from its own counter because the
    // lister publishes nothing while list_bank runs.
    std::lock_guard<std::mutex> hold(lock_);
    Snapshot s = published_;
    s.listed = listed_.load(std::memory_order_relaxed);
    return s;
}

// Replaces the whole snapshot in one go. on_change runs after the lock is released, so it may call
// back into methods that take the lock.
void SamplesView::publish(Snapshot next) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        published_ = std::move(next);
    }
    if (on_change) on_change();
}

void SamplesView::rescan() {
    sample_bank_rescan();
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Raising the count is what asks for a listing, even though the root stays the same. Since
        // the root is unchanged, the old rows stay on show meanwhile. The cancel ends a listing
        // already running, so that the new one need not wait for it.
        root_asked_++;
        std::atomic_ref<int32_t>(cancel_).store(1, std::memory_order_relaxed);
    }
    wake_.notify_all();
}

void SamplesView::set_filter(const std::string &filter) {
    // Keeps the input box in step when the filter is set from elsewhere. The box's text is cut to
    // its buffer, while filter_wanted_ keeps the whole string.
    snprintf(filter_text_, sizeof filter_text_, "%s", filter.c_str());
    {
        std::lock_guard<std::mutex> hold(lock_);
        filter_wanted_ = filter;
    }
    wake_.notify_all();
}

// --- The lister ---------------------------------------------------------------

void SamplesView::run_lister() {
    std::unique_lock<std::mutex> hold(lock_);
    // From here to changes_seen is the lister's own working state, used without the lock. The
    // frame sees it through publish alone, as shared pointers to const objects that are replaced,
    // not altered.
    uint64_t asked_done = 0;
    fs::path root;
    std::shared_ptr<const BankListing> listing;
    std::shared_ptr<const BankStates> states;
    std::shared_ptr<const std::vector<int32_t>> shown;
    std::string filter_done;
    bool demo_kit = false;
    uint64_t changes_seen = sample_bank_change_count();
    while (!stopping_) {
        // Returns at once when a listing or a new filter is wanted. Otherwise it wakes after
        // LOOK_EVERY, so that the bank's changes and generation are checked below without anyone
        // asking.
        wake_.wait_for(hold, LOOK_EVERY, [&] {
            return stopping_ || root_asked_ != asked_done || filter_wanted_ != filter_done;
        });
        if (stopping_) break;
        const bool relist = root_asked_ != asked_done;
        // The count is copied along with the root it belongs to. If another request comes during
        // the listing, root_asked_ moves past this copy, asked_done is left behind it, and the
        // next pass lists again.
        const uint64_t asked = root_asked_;
        const fs::path wanted = root_wanted_;
        const std::string filter = filter_wanted_;
        if (relist) {
            // Cleared under the same lock that requests take to set it, so a request made after
            // the unlock below sets it again and is not wiped out.
            std::atomic_ref<int32_t>(cancel_).store(0, std::memory_order_relaxed);
            listed_.store(0, std::memory_order_relaxed);
            // The frame shows that a listing is under way; a new root shows
            // nothing of the old one meanwhile.
            published_.busy = true;
            if (wanted != root) {
                published_.listing.reset();
                published_.states.reset();
                published_.shown.reset();
            }
        }
        // Listing, matching and filtering may take long, so they run unlocked on the copies made
        // above, and snapshot can go on serving frames.
        hold.unlock();
        if (relist && on_change) on_change();
        bool changed = false;
        if (relist) {
            if (before_listing) before_listing();
            BankListing fresh = list_bank(wanted, true, &cancel_, &listed_);
            // asked_done keeps its old value, so the next wait ends at once. The lock is taken
            // back first because the wait at the top of the loop must be entered holding it.
            if (fresh.cancelled) {
                // A newer root or a rescan asked for; it is listed next.
                hold.lock();
                continue;
            }
            listing = std::make_shared<const BankListing>(std::move(fresh));
            demo_kit = same_folder(wanted, demo_kit_folder());
            root = wanted;
            asked_done = asked;
            changes_seen = sample_bank_change_count();
            // States are indexed by folder and file of the listing they were matched to, so the
            // old ones mean nothing against the new listing. Dropping them forces the match below.
            states.reset();
            changed = true;
            if (watcher && listing->error.empty()) watcher(root.string().c_str(), 0, 0);
        } else if (listing && sample_bank_change_count() != changes_seen) {
            // Changes on disk, as the bank's watcher tells them.
            SampleChange told[64];
            const int32_t n = sample_bank_changes(&changes_seen, told, 64);
            // A negative count gives no entries to look at, so the lister asks itself for a whole
            // listing by raising the count, just as rescan does.
            if (n < 0) {
                hold.lock();
                root_asked_++;
                continue;
            }
            // Each entry yields a new listing object built from the last. The published one is
            // left untouched, as a frame may be drawing from it.
            for (int32_t i = 0; i < n; i++)
                listing = std::make_shared<const BankListing>(relist_entry(*listing, told[i].entry, true));
            changed = n > 0;
        }
        // Matches again when the listing changed, when there are no states yet, or when the bank's
        // generation has moved on, as it may without any change on disk.
        if (listing && (changed || !states || sample_bank_generation() != states->generation)) {
            states = std::make_shared<const BankStates>(bank_states(*listing));
            changed = true;
        }
        // Indices in shown refer to this listing, so a changed listing needs them worked out again
        // even when the filter is the same.
        if (listing && (changed || filter != filter_done)) {
            shown = std::make_shared<const std::vector<int32_t>>(filtered(*listing, filter));
            filter_done = filter;
            changed = true;
        }
        if (changed) {
            // Listing, states and shown go out together because the last two are indexed by the
            // first. Publishing them apart could let a frame use an index from one listing on
            // another.
            Snapshot next;
            next.listing = listing;
            next.states = states;
            next.shown = shown;
            next.filter = filter_done;
            next.demo_kit = demo_kit;
            publish(std::move(next));
        }
        hold.lock();
    }
}

void SamplesView::run_detail() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        // No timeout here, unlike the lister: nothing but a selection or a stop gives this thread
        // work.
        wake_.wait(hold, [&] { return stopping_ || detail_wanted_ != detail_done_; });
        if (stopping_) break;
        const std::string path = detail_wanted_;
        // Cleared under the lock, together with taking the path, so that a later selection's
        // cancel stays set and ends this reading.
        std::atomic_ref<int32_t>(detail_cancel_).store(0, std::memory_order_relaxed);
        hold.unlock();
        auto overview = std::make_shared<SampleOverview>();
        sample_file_overview(path.c_str(), overview.get(), &detail_cancel_);
        hold.lock();
        // Another file may have been selected meanwhile: it is read next.
        if (detail_wanted_ != path) continue;
        // The overview and the path it was read from change under one lock, which lets draw_detail
        // tell whether the overview belongs to the file now wanted.
        overview_ = std::move(overview);
        detail_done_ = path;
        hold.unlock();
        if (on_change) on_change();
        hold.lock();
    }
}

// --- Rows -------------------------------------------------------------------------

void SamplesView::lay_out_rows() {
    // Rows are the shown folders, with an open folder's files right after it. Just the open
    // folders are recorded, so the work grows with them and not with the number of files. With 5
    // folders shown, and those at positions 1 and 3 open with 3 and 2 files, the open ones land on
    // rows 1 and 6 and rows_ is 10.
    laid_out_.clear();
    rows_ = 0;
    if (!frame_.listing || !frame_.shown) return;
    const std::vector<int32_t> &shown = *frame_.shown;
    for (const std::string &name : open_) {
        const int32_t f = frame_.listing->find(name);
        // open_ holds names rather than indices, so it outlasts a new listing. A folder that is
        // gone or filtered out is passed over but stays in open_, and is open again when it comes
        // back.
        if (f < 0) continue;
        const auto at = std::lower_bound(shown.begin(), shown.end(), f);
        if (at == shown.end() || *at != f) continue;
        // row is at first the position among the shown folders. The loop after the sort turns it
        // into a real row.
        laid_out_.push_back({(int64_t)(at - shown.begin()), f, (int32_t)frame_.listing->folders[(size_t)f].files.size()});
    }
    std::sort(laid_out_.begin(), laid_out_.end(), [](const Open &a, const Open &b) { return a.row < b.row; });
    int64_t files_before = 0;
    // Needs the sorted order: each open folder moves down by the files of the open ones above it.
    // In the example, position 3 becomes row 3 + 3 = 6.
    for (Open &o : laid_out_) {
        o.row += files_before;
        files_before += o.files;
    }
    rows_ = (int64_t)shown.size() + files_before;
}

SamplesView::Row SamplesView::row_at(int64_t row) const {
    // Undoes lay_out_rows for one row. With open folders on rows 1 (3 files) and 6 (2 files), row
    // 2 is the first one's file 0; row 5 lies past its files, so it is the shown folder at 5 - 3 =
    // 2. Needs frame_.shown, which is set whenever rows_ is above 0.
    int64_t files_before = 0;
    for (const Open &o : laid_out_) {
        // A row at or above this open folder's own row is a folder row, and files_before then
        // counts just the files above it.
        if (row <= o.row) break;
        if (row <= o.row + o.files) return {o.folder, (int32_t)(row - o.row - 1)};
        files_before += o.files;
    }
    const std::vector<int32_t> &shown = *frame_.shown;
    const int64_t at = row - files_before;
    if (at < 0 || at >= (int64_t)shown.size()) return {};
    return {shown[(size_t)at], -1};
}

// Gives a file the name it is played by: its own name in the root, otherwise folder and index, as
// in "bd:3". A folder row, or a file index past the end, gives "". The result also serves as the
// audition's key.
std::string SamplesView::name_of(const Row &row) const {
    if (!frame_.listing || row.folder < 0 || row.file < 0) return "";
    const BankFolder &f = frame_.listing->folders[(size_t)row.folder];
    if (row.file >= (int32_t)f.files.size()) return "";
    if (f.name.empty()) return f.files[(size_t)row.file].name;
    return f.name + ":" + std::to_string(row.file);
}

std::string SamplesView::selected_name() const {
    // The selection is kept as folder name and file index, so it is looked up again in the current
    // listing. If the folder has gone, find gives -1 and the name is empty.
    if (!frame_.listing || selected_file_ < 0) return "";
    return name_of({frame_.listing->find(selected_folder_), selected_file_});
}

void SamplesView::open_folder(const std::string &name, bool open) {
    // Asking for the state a folder already has changes nothing. A name held twice in open_ would
    // lay its files out twice. Rows are laid out again at once because the rest of this frame
    // still uses them.
    const auto at = std::find(open_.begin(), open_.end(), name);
    if (open && at == open_.end()) open_.push_back(name);
    if (!open && at != open_.end()) open_.erase(at);
    lay_out_rows();
}

// A file of -1 selects the folder itself, and nothing is read for it. For a file, the detailer is
// handed its path.
void SamplesView::select(const std::string &folder, int32_t file) {
    selected_folder_ = folder;
    selected_file_ = file;
    if (file < 0 || !frame_.listing) return;
    const int32_t f = frame_.listing->find(folder);
    if (f < 0 || file >= (int32_t)frame_.listing->folders[(size_t)f].files.size()) return;
    // For files in the root, folder is "", and appending an empty path leaves the root's path good
    // for adding the file name.
    const fs::path path = frame_.listing->root / folder / frame_.listing->folders[(size_t)f].files[(size_t)file].name;
    {
        // The new path and the cancel are set together, so a reading of the previous file ends
        // early and the detailer finds the new path when it takes the lock again.
        std::lock_guard<std::mutex> hold(lock_);
        detail_wanted_ = path.string();
        std::atomic_ref<int32_t>(detail_cancel_).store(1, std::memory_order_relaxed);
    }
    wake_.notify_all();
}

void SamplesView::light_folders() {
    lit_.clear();
    if (!frame_.states || !playing) return;
    // As many as the pool has records: each may play.
    now_.resize((size_t)sound_pool_size);
    const Sample **now = now_.data();
    const int32_t n = playing(now, (int32_t)now_.size());
    // Sample pointers serve here just as keys. One that the states do not know, such as a Sample
    // registered since they were read, lights nothing.
    for (int32_t i = 0; i < n; i++) {
        const auto it = frame_.states->folder_of.find(now[i]);
        if (it != frame_.states->folder_of.end()) lit_.push_back(it->second);
    }
    // Several Sounds may play from one folder, so repeats are removed. draw_rows searches lit_
    // with a binary search and needs it sorted.
    std::sort(lit_.begin(), lit_.end());
    lit_.erase(std::unique(lit_.begin(), lit_.end()), lit_.end());
}

// --- Auditions --------------------------------------------------------------------

void SamplesView::audition(const Row &row, bool engine_running) {
    // Folder rows make no sound, and a folder that a /play cannot name is refused. Files in the
    // root pass, as they are asked for by file name. auditioner, alive and stopper are called
    // without a test, so they must be set before a file can be pressed.
    if (!engine_running || !frame_.listing || row.folder < 0 || row.file < 0) return;
    const BankFolder &f = frame_.listing->folders[(size_t)row.folder];
    if (!f.name.empty() && !f.nameable) return;
    const std::string key = name_of(row);
    // A serial of 0 means that no audition is held.
    if (audition_.serial != 0) {
        // A second press on the one that plays stops it; on another, that
        // one takes its place.
        const bool same = key == audition_key_;
        if (alive(audition_)) stopper(audition_);
        audition_ = {-1, 0};
        audition_key_.clear();
        if (same) return;
    }
    SoundRef ref = {-1, 0};
    // A root file is asked for by its own name with index 0, and a folder's file by the folder's
    // name with its index: "bd:3" becomes "bd" and 3.
    const bool own_files = f.name.empty();
    const std::string name = own_files ? f.files[(size_t)row.file].name : f.name;
    // Remembered just when a Sound really started; otherwise no row is marked as heard and the
    // next press tries again.
    if (auditioner(name.c_str(), own_files ? 0 : row.file, &ref) && ref.serial != 0) {
        audition_ = ref;
        audition_key_ = key;
    }
}

// --- Drawing ----------------------------------------------------------------------

void SamplesView::draw(const fs::path &root, float height, bool engine_running) {
    start();
    // root_ is the drawing side's own copy, so an unchanged root needs no lock. A changed one
    // cancels the listing under way and asks for its own.
    if (root != root_) {
        root_ = root;
        {
            std::lock_guard<std::mutex> hold(lock_);
            root_wanted_ = root;
            root_asked_++;
            std::atomic_ref<int32_t>(cancel_).store(1, std::memory_order_relaxed);
        }
        wake_.notify_all();
    }
    // Taken once per frame, so that everything drawn comes from one listing. The rows and lights
    // are worked out from it and must follow it.
    frame_ = snapshot();
    lay_out_rows();
    light_folders();
    // An audition that has ended by itself: the next press starts it again.
    if (audition_.serial != 0 && !alive(audition_)) {
        audition_ = {-1, 0};
        audition_key_.clear();
    }

    const float line = ImGui::GetTextLineHeightWithSpacing();
    // A height of 0 or less is left to BeginChild, for which it means the space that remains, so
    // it does not count as too small.
    if (height > 0 && height < COMPACT_LINES * line) {
        // No room for the list: the totals on one line.
        draw_summary();
        return;
    }
    ImGui::BeginChild("##samples view", ImVec2(0.0f, height), true);
    draw_header(engine_running);
    // Room for the button line, the waveform and two gaps is set aside, and the rows get the rest.
    // They keep at least three lines, even if the outer child then has to scroll.
    const float detail = line + WAVE_LINES * ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y * 2;
    float rows = ImGui::GetContentRegionAvail().y - detail;
    if (rows < 3 * line) rows = 3 * line;
    draw_rows(rows, engine_running);
    draw_detail(engine_running);
    ImGui::EndChild();
}

void SamplesView::draw_summary() {
    const BankListing *listing = frame_.listing.get();
    const int64_t bytes = frame_.states ? frame_.states->total_bytes : 0;
    // Three cases: a listing, a root that could not be listed, and no listing yet, as with a new
    // root still being read.
    if (listing && listing->error.empty())
        ImGui::Text("%s: %d folders, %d files, %s in memory", frame_.demo_kit ? "Samples (demo kit)" : "Samples",
                    listing->sample_folders, listing->wav_files, memory_text(bytes).c_str());
    else if (listing)
        ImGui::TextColored(RED, "Samples: %s", listing->error.c_str());
    else
        ImGui::TextDisabled("Samples: listing");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s\nWith more room, the folders and their files show here.", root_.string().c_str());
}

void SamplesView::draw_header(bool engine_running) {
    (void)engine_running;
    const BankListing *listing = frame_.listing.get();
    // "Samples", the totals and Rescan on one line; the root when hovered
    // (the settings show it too).
    ImGui::TextUnformatted(frame_.demo_kit ? "Samples (demo kit)" : "Samples");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", root_.string().c_str());
    if (listing && listing->error.empty()) {
        ImGui::SameLine();
        const int64_t bytes = frame_.states ? frame_.states->total_bytes : 0;
        ImGui::TextDisabled("%d folders, %d files, %s", listing->sample_folders, listing->wav_files,
                            memory_text(bytes).c_str());
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("Folders that hold WAV files, the files in them, and the memory the loaded ones take.");
        if (frame_.states && frame_.states->loading > 0) {
            ImGui::SameLine();
            ImGui::TextColored(AMBER, "%d loading", frame_.states->loading);
        }
    }
    // The button's width is worked out before it is drawn, as its text plus padding on both sides,
    // to place it against the right edge.
    const float rescan_width = ImGui::CalcTextSize("Rescan").x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - rescan_width));
    if (ImGui::Button("Rescan")) rescan();
    mark("Rescan");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Lists the samples root again and looks at every loaded file for changes on disk.");
    // A tiny negative width makes the box reach to the right edge.
    ImGui::SetNextItemWidth(-FLT_MIN);
    // filter_text_ becomes a temporary string for the call, so set_filter can write back into the
    // same buffer without reading from it.
    if (ImGui::InputTextWithHint("##samples filter", "filter folders and files", filter_text_, sizeof filter_text_))
        set_filter(filter_text_);
    mark("##samples filter");
    if (listing && !listing->error.empty()) ImGui::TextColored(RED, "%s", listing->error.c_str());
    if (listing && !listing->problems.empty())
        ImGui::TextColored(AMBER, "%zu entr%s cannot be read: %s%s", listing->problems.size(),
                           listing->problems.size() == 1 ? "y" : "ies", listing->problems[0].c_str(),
                           listing->problems.size() > 1 ? ", ..." : "");
    // During a rescan this stands beside the old rows; for a new root there are none to show.
    if (frame_.busy) ImGui::TextColored(AMBER, "listing the samples root: %d folders so far", frame_.listed);
}

void SamplesView::draw_rows(float height, bool engine_running) {
    ImGui::BeginChild("##sample rows", ImVec2(0.0f, height), false);
    const float line = ImGui::GetTextLineHeightWithSpacing();
    if (scroll_to_selected_ && frame_.listing) {
        // The selected row into view, when the keys moved it.
        const int32_t f = frame_.listing->find(selected_folder_);
        // The selected row is not found when its folder is closed or filtered out, and the scroll
        // position then stays as it is.
        for (int64_t r = 0; r < rows_ && f >= 0; r++) {
            const Row row = row_at(r);
            if (row.folder != f || row.file != selected_file_) continue;
            // Scrolls no further than needed: a row above the view goes to its top, one below goes
            // to its bottom. This counts on rows being one line high, as the clipper below does
            // too.
            const float top = (float)r * line, view = ImGui::GetWindowHeight();
            if (top < ImGui::GetScrollY()) ImGui::SetScrollY(top);
            else if (top + line > ImGui::GetScrollY() + view) ImGui::SetScrollY(top + line - view);
            break;
        }
        scroll_to_selected_ = false;
    }
    if (frame_.listing && frame_.shown) {
        // Only the rows in view are laid out and drawn.
        ImGuiListClipper clipper;
        clipper.Begin((int)rows_, line);
        while (clipper.Step())
            for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; r++) {
                const Row row = row_at(r);
                // A click on a folder lays the rows out again in the middle of this loop. After
                // closing one, the clipper's range may reach past the last row, and row_at then
                // gives no folder.
                if (row.folder < 0) continue;
                // Rows share the labels "##folder" and "##file", so without the row's number ImGui
                // could not tell them apart.
                ImGui::PushID(r);
                if (row.file < 0)
                    draw_folder_row(row, std::binary_search(lit_.begin(), lit_.end(), row.folder));
                else
                    draw_file_row(row, engine_running);
                ImGui::PopID();
            }
        clipper.End();
        if (rows_ == 0 && frame_.listing->error.empty())
            ImGui::TextDisabled(frame_.filter.empty() ? "no folders" : "no folder or file holds \"%s\"",
                                frame_.filter.c_str());
    }
    // The filter box belongs to the outer child, so typing there does not move the selection. Keys
    // act after the rows are drawn, and a scroll they ask for happens in the next frame.
    if (ImGui::IsWindowFocused()) keys(engine_running);
    ImGui::EndChild();
}

void SamplesView::draw_folder_row(const Row &row, bool lit) {
    const BankFolder &f = frame_.listing->folders[(size_t)row.folder];
    const bool open = std::find(open_.begin(), open_.end(), f.name) != open_.end();
    const bool selected = selected_file_ < 0 && selected_folder_ == f.name;
    // Noted before the Selectable moves the cursor on; the light is drawn from it. The Selectable
    // has no visible label, and the light and texts are laid over it.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (ImGui::Selectable("##folder", selected)) {
        select(f.name, -1);
        open_folder(f.name, !open);
    }
    if (item_hook) mark(("samples folder: " + f.name).c_str());
    // The light: lit while one of the folder's Sounds plays.
    const float h = ImGui::GetTextLineHeight();
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const ImVec2 centre(at.x + h * 0.5f, at.y + h * 0.5f);
    if (lit)
        draw->AddCircleFilled(centre, h * 0.3f, ImGui::GetColorU32(GREEN));
    else
        draw->AddCircle(centre, h * 0.3f, ImGui::GetColorU32(ImVec4(0.45f, 0.45f, 0.45f, 1.0f)));
    const float em = ImGui::GetFontSize();
    ImGui::SameLine(h * 1.3f);
    ImGui::Text("%s %s", open ? "-" : "+", f.shown.c_str());
    ImGui::SameLine(em * 11.0f);
    ImGui::Text("%zu file%s", f.files.size(), f.files.size() == 1 ? "" : "s");
    ImGui::SameLine(em * 16.0f);
    if (!f.problem.empty()) {
        ImGui::TextColored(RED, "cannot be listed: %s", f.problem.c_str());
        return;
    }
    // Indexing by the listing's folder index holds because the states in a snapshot were matched
    // to that same listing.
    const int32_t loaded = frame_.states ? frame_.states->loaded[(size_t)row.folder] : 0;
    if (loaded > 0)
        ImGui::TextColored(GREEN, "%d loaded, %s", loaded, memory_text(frame_.states->folder_bytes[(size_t)row.folder]).c_str());
    else
        ImGui::TextDisabled(f.name.empty() ? "played by file name" : "none loaded");
    // The root's own files are exempt: they have no folder name and are played by file name.
    if (!f.name.empty() && !f.nameable) {
        ImGui::SameLine();
        ImGui::TextColored(AMBER, "cannot be named");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("A /play names a folder by its first letters and digits: rename the folder to play it.");
    }
}

void SamplesView::draw_file_row(const Row &row, bool engine_running) {
    const BankFolder &f = frame_.listing->folders[(size_t)row.folder];
    const BankFile &file = f.files[(size_t)row.file];
    const bool selected = selected_file_ == row.file && selected_folder_ == f.name;
    const std::string name = name_of(row);
    if (ImGui::Selectable("##file", selected)) {
        // Selecting starts the waveform's reading and pressing also plays the file, or stops it if
        // it is the one being heard. With the engine stopped, audition does nothing and the
        // selection still works.
        select(f.name, row.file);
        audition(row, engine_running);
    }
    if (item_hook) mark(("samples file: " + name).c_str());
    if (ImGui::IsItemHovered() && !engine_running) ImGui::SetTooltip("Start Vorn to hear it.");
    const float em = ImGui::GetFontSize();
    const bool heard = audition_.serial != 0 && audition_key_ == name;
    ImGui::SameLine(em * 1.5f);
    if (f.name.empty())
        ImGui::Text("%s%s", heard ? "> " : "", file.shown.c_str());
    else
        ImGui::Text("%s%3d  %s", heard ? "> " : "", row.file, file.shown.c_str());
    ImGui::SameLine(em * 16.0f);
    // Without a state for this file, the default one shows it as not loaded.
    const FileStatus status = frame_.states && (size_t)row.file < frame_.states->files[(size_t)row.folder].size()
                                  ? frame_.states->files[(size_t)row.folder][(size_t)row.file]
                                  : FileStatus{};
    switch (status.state) {
    case FileState::not_loaded: ImGui::TextDisabled("not loaded"); break;
    case FileState::loading: ImGui::TextColored(AMBER, "loading"); break;
    case FileState::loaded: ImGui::TextColored(GREEN, "loaded, %s", memory_text(status.bytes).c_str()); break;
    case FileState::refused:
        ImGui::TextColored(RED, "refused: %s",
                           status.reason >= 0 ? frame_.states->reasons[(size_t)status.reason].c_str() : "?");
        break;
    }
}

void SamplesView::draw_detail(bool engine_running) {
    // Empty when a folder is selected, when nothing is, or when the selected file is no longer in
    // the listing; a hint then takes the waveform's place.
    const std::string name = selected_name();
    if (name.empty()) {
        ImGui::TextDisabled(engine_running ? "Click a file, or press Return on it, to hear it; again to stop it."
                                           : "Select a file to see it; once started, click it to hear it.");
        return;
    }
    std::shared_ptr<const SampleOverview> overview;
    std::string done, wanted;
    {
        // The three are copied under one lock, so that they fit together. The shared pointer keeps
        // this overview alive if the detailer puts another in its place while it is drawn.
        std::lock_guard<std::mutex> hold(lock_);
        overview = overview_;
        done = detail_done_;
        wanted = detail_wanted_;
    }
    // Until the paths agree, the overview is still the previous file's and must not appear under
    // the new name.
    const bool ready = overview && done == wanted;
    if (ImGui::Button("Copy name")) ImGui::SetClipboardText(name.c_str());
    mark("Copy name");
    ImGui::SameLine();
    // The length is frames over rate, so 22050 frames at 44100 Hz show as 0.500 s; a rate of 0
    // shows 0.000 rather than dividing by it.
    if (!ready)
        ImGui::TextDisabled("%s: reading", name.c_str());
    else if (overview->error[0])
        ImGui::TextColored(RED, "%s: %s", name.c_str(), overview->error);
    else
        ImGui::Text("%s: %.3f s, %d channel%s, %d Hz", name.c_str(),
                    overview->rate > 0 ? (double)overview->frames / overview->rate : 0.0, overview->channels,
                    overview->channels == 1 ? "" : "s", overview->rate);
    // The waveform: each stretch from its lowest to its highest value.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float h = WAVE_LINES * ImGui::GetTextLineHeight();
    // Reserves the waveform's space even when there is nothing to draw yet, so the layout does not
    // jump once the reading is done.
    ImGui::Dummy(ImVec2(width, h));
    if (!ready || overview->error[0] || overview->points == 0) return;
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const float mid = at.y + h * 0.5f, half = h * 0.5f;
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_PlotLines);
    for (int32_t p = 0; p < overview->points; p++) {
        // A point sits in the middle of its share of the width: with 100 points across 200 pixels,
        // the first is at 1 and the last at 199.
        const float x = at.x + width * ((float)p + 0.5f) / (float)overview->points;
        // Screen y grows downwards, so high values are subtracted from the middle. Clamping keeps
        // samples beyond full scale inside the strip.
        const float top = mid - std::clamp(overview->high[p], -1.0f, 1.0f) * half;
        const float bottom = mid - std::clamp(overview->low[p], -1.0f, 1.0f) * half;
        // The extra pixel keeps a stretch visible where low and high are equal, as in silence.
        draw->AddLine(ImVec2(x, top), ImVec2(x, bottom + 1.0f), colour);
    }
}

// Up and down move the selection, right and left open and close a folder,
// Return plays the selected file (or opens its folder).
void SamplesView::keys(bool engine_running) {
    if (!frame_.listing || rows_ == 0) return;
    const int32_t f = frame_.listing->find(selected_folder_);
    // Stays -1 when nothing is selected or the selected row is hidden by the filter or a closed
    // folder. The arrows then start from row 0, and the other keys do nothing.
    int64_t current = -1;
    for (int64_t r = 0; r < rows_ && f >= 0 && current < 0; r++) {
        const Row row = row_at(r);
        if (row.folder == f && row.file == selected_file_) current = r;
    }
    int64_t next = current;
    if (pressed(ImGuiKey_DownArrow)) next = current < 0 ? 0 : std::min(current + 1, rows_ - 1);
    if (pressed(ImGuiKey_UpArrow)) next = current < 0 ? 0 : std::max<int64_t>(current - 1, 0);
    // At either end next equals current, and nothing moves. Moving selects without playing, and
    // returns so that the other keys do not act on the row just left.
    if (next != current) {
        const Row row = row_at(next);
        select(frame_.listing->folders[(size_t)row.folder].name, row.file);
        scroll_to_selected_ = true;
        return;
    }
    if (current < 0) return;
    const Row row = row_at(current);
    const std::string &name = frame_.listing->folders[(size_t)row.folder].name;
    if (pressed(ImGuiKey_RightArrow)) open_folder(name, true);
    // On a file row this closes the folder around it, so the selection moves to the folder, whose
    // row still exists.
    if (pressed(ImGuiKey_LeftArrow)) {
        open_folder(name, false);
        select(name, -1);
    }
    if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) {
        if (row.file >= 0)
            audition(row, engine_running);
        else
            open_folder(name, std::find(open_.begin(), open_.end(), name) == open_.end());
    }
}
