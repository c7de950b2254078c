// The offline render pipeline, in the steps render_score takes: the score
// checked and its events put in time order, every sample looked up, the
// engine set up (engine_configure, as audio_init does), the preroll; then,
// block by block on the simulated clock, the recorded controls applied, the
// due events handed to the /play handler as a sequencer would send them, the
// block's length chosen, the block rendered and written. The WAV file
// appears only when it is complete.
#include "render/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "log/log.h"
#include "engine/audio.h"
#include "osc/server.h"
#include "samples/samples.h"

volatile sig_atomic_t render_interrupted = 0;

namespace {

// Frames per render_block call at most: the largest block a driver is asked
// for. Each render uses its settings' block.
constexpr int32_t BLOCK_FRAMES = 2048;

// The settings' block, held to 1 .. BLOCK_FRAMES.
int32_t block_of(const RenderSettings &settings) {
    return std::clamp(settings.block, 1, BLOCK_FRAMES);
}

// The engine as audio_init sets it up, through the same function, and back
// at its start, so that a render hears nothing of an earlier one in the
// process. Returns false when the delay lines' memory cannot be had.
bool set_up_engine(const RenderSettings &settings) {
    const EngineConfig config = {
        .sample_rate = settings.rate,
        .channel_count = settings.channels,
        .output_gain = settings.output_gain ? *settings.output_gain : render_output_gain(settings.gain_db),
        .compressor_on = settings.compressor,
        .shape_gain_compensation = settings.shape_compensation,
        .late_trigger = false,  // nothing offline depends on it
        .polyphony = settings.polyphony,
        .pool = settings.pool > 0 ? settings.pool : std::clamp(2 * settings.polyphony, 512, MAX_POOL),
        .limiter_on = settings.limiter,
    };
    if (!engine_configure(&config)) return false;
    engine_reset();
    engine_publish_flags(&config);
    return true;
}

// The first frame i whose time t0 + i / rate is at or after target.
int64_t first_frame_at(double t0, int32_t rate, double target) {
    if (!(target > t0)) return 0;
    int64_t i = (int64_t)std::ceil((target - t0) * (double)rate);
    while (i > 0 && t0 + (double)(i - 1) / (double)rate >= target) i--;
    while (t0 + (double)i / (double)rate < target) i++;
    return i;
}

// The first frame f >= earliest whose time is at or after target, where
// frames below 0 are the preroll's (frame f renders at t0 - (-f) / rate). A
// target before the earliest frame gives the earliest.
int64_t frame_at_or_after(double t0, int32_t rate, double target, int64_t earliest) {
    if (target > t0) return first_frame_at(t0, rate, target);
    const auto at = [&](int64_t f) { return t0 - (double)(-f) / (double)rate; };
    if (!(target > at(earliest))) return earliest;
    int64_t f = std::max(earliest, (int64_t)std::floor((target - t0) * (double)rate));
    while (f > earliest && at(f - 1) >= target) f--;
    while (at(f) < target) f++;
    return f;
}

// Events that name the same sample share a key: the text of position 3 and
// the index's magnitude, from which the handler builds the name.
uint64_t sample_key(const ScoreEvent &e) {
    const int32_t index = play_sample_index(e.values[PLAY_SAMPLE_INDEX].f);
    return ((uint64_t)e.values[PLAY_SAMPLE_NAME].text << 32) | (uint32_t)std::llabs((long long)index);
}

// Names for a message: the first few, then how many more.
std::string name_list(const std::vector<std::string> &names) {
    constexpr size_t NAMED = 20;
    std::string list;
    for (size_t k = 0; k < names.size() && k < NAMED; k++) list += (k ? ", " : "") + names[k];
    if (names.size() > NAMED) list += ", and " + std::to_string(names.size() - NAMED) + " more";
    return list;
}

// Names the Sounds a default-length render cut off at its limit, with the
// time each started, so that the user knows what --seconds would let ring.
void report_still_playing(double limit, double t0) {
    constexpr int NAMED = 8;
    std::vector<PlayingSound> sounds(sound_pool_size);
    const int count = std::min<int>(audio_playing_sounds(sounds.data(), sound_pool_size), sound_pool_size);
    sounds.resize((size_t)count);
    std::stable_sort(sounds.begin(), sounds.end(),
                     [](const PlayingSound &a, const PlayingSound &b) { return a.timestamp < b.timestamp; });
    std::string names;
    for (int k = 0; k < count && k < NAMED; k++) {
        char one[300];
        snprintf(one, sizeof one, "%s%s (from %.3f s)", k > 0 ? ", " : "", sounds[k].sample_name,
                 sounds[k].timestamp - t0);
        names += one;
    }
    if (count > NAMED) names += ", and " + std::to_string(count - NAMED) + " more";
    log_message(0, "vorn-render: stopped %g s after the last event's start with %d Sound%s still "
                   "playing: %s; --seconds renders longer\n",
                limit, count, count == 1 ? "" : "s", names.c_str());
}

// The output file under its temporary name until commit().
class PartFile {
public:
    ~PartFile() {
        if (file_) sf_close(file_);
        if (!tmp_.empty()) unlink(tmp_.c_str());
    }

    bool open(const std::string &out_path, const RenderSettings &settings, bool rf64, std::string *error) {
        const std::filesystem::path out(out_path);
        std::filesystem::path dir = out.parent_path();
        if (dir.empty()) dir = ".";
        std::string name = ".";
        name.append(out.filename().string()).append(".part-XXXXXX");
        std::string templ = (dir / name).string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd < 0) {
            *error = "cannot write " + out_path + ": " + strerror(errno);
            return false;
        }
        tmp_ = buf.data();
        // mkstemp makes the file private; the finished file gets the usual mode.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        SF_INFO info = {};
        info.samplerate = settings.rate;
        info.channels = settings.channels;
        info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | settings.subtype;
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!file_) {
            close(fd);
            *error = "cannot write " + out_path + ": " + sf_strerror(nullptr);
            return false;
        }
        // Integer formats clip what lies beyond full scale instead of wrapping.
        if (settings.subtype != SF_FORMAT_FLOAT) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        // The PEAK chunk of float files carries the time of writing: without
        // it the same render gives the same bytes.
        sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        out_ = out_path;
        float_ = settings.subtype == SF_FORMAT_FLOAT && !rf64;
        channels_ = settings.channels;
        pending_.reserve((size_t)(WRITE_FRAMES + BLOCK_FRAMES) * (size_t)channels_);
        return true;
    }

    // Frames are gathered and written in large pieces: the end of a render
    // comes frame by frame, and libsndfile would make a system call for each.
    bool write(const float *frames, int64_t count, std::string *error) {
        pending_.insert(pending_.end(), frames, frames + count * channels_);
        if ((int64_t)pending_.size() >= WRITE_FRAMES * channels_) return flush(error);
        return true;
    }

    bool write_silence(int64_t count, std::string *error) {
        pending_.insert(pending_.end(), (size_t)(count * channels_), 0.0f);
        if ((int64_t)pending_.size() >= WRITE_FRAMES * channels_) return flush(error);
        return true;
    }

    bool commit(std::string *error) {
        if (!flush(error)) return false;
        const int closed = sf_close(file_);
        file_ = nullptr;
        if (closed != 0) {
            *error = "cannot write " + out_ + ": " + sf_error_number(closed);
            return false;
        }
        if (float_ && !render_wav_extend_float_header(tmp_.c_str())) {
            *error = "cannot write " + out_ + ": " + strerror(errno);
            return false;
        }
        if (rename(tmp_.c_str(), out_.c_str()) != 0) {
            *error = "cannot write " + out_ + ": " + strerror(errno);
            return false;
        }
        tmp_.clear();
        return true;
    }

private:
    static constexpr int64_t WRITE_FRAMES = 65536;

    bool flush(std::string *error) {
        const int64_t count = (int64_t)pending_.size() / channels_;
        if (count > 0 && sf_writef_float(file_, pending_.data(), count) != count) {
            *error = "cannot write " + out_ + ": " + sf_strerror(file_);
            return false;
        }
        pending_.clear();
        return true;
    }

    SNDFILE *file_ = nullptr;
    std::string tmp_;
    std::string out_;
    bool float_ = false;
    int64_t channels_ = 1;
    std::vector<float> pending_;
};

std::string count_of(int64_t n, const char *one, const char *more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

// What the summary says of a recorded set's controls; "" when it had none.
std::string controls_summary(const RenderReport &report) {
    std::string text;
    if (report.gain_changes > 0 || report.silences > 0) {
        text += ", ";
        if (report.gain_changes > 0)
            text += count_of(report.gain_changes, "Gain dB change", "Gain dB changes");
        if (report.gain_changes > 0 && report.silences > 0) text += " and ";
        if (report.silences > 0) text += count_of(report.silences, "Silence all", "Silence all presses");
        text += " applied";
        if (report.silenced > 0)
            text += " (" + count_of(report.silenced, "waiting event", "waiting events") + " silenced)";
    }
    if (report.gain_changes_left_out > 0)
        text += ", " + count_of(report.gain_changes_left_out, "Gain dB change", "Gain dB changes") +
                " left out";
    return text;
}

class Progress {
public:
    Progress(bool on, int32_t rate, double total_seconds)
        : on_(on), rate_(rate), total_(total_seconds), start_(monotonic_seconds()) {}

    void show(int64_t frames) {
        if (!on_) return;
        const double now = monotonic_seconds();
        // Short renders stay quiet; long ones report four times a second.
        if (now - start_ < 2.0 || now - last_ < 0.25) return;
        last_ = now;
        const double done = (double)frames / rate_;
        if (total_ > 0)
            fprintf(stderr, "\rvorn-render: %.1f of %.1f s rendered (%.0f%%)", done, total_,
                    100.0 * done / total_);
        else
            fprintf(stderr, "\rvorn-render: %.1f s rendered", done);
        fflush(stderr);
        shown_ = true;
    }

    void finish() {
        if (shown_) fprintf(stderr, "\n");
        shown_ = false;
    }

private:
    bool on_;
    int32_t rate_;
    double total_;
    double start_;
    double last_ = 0;
    bool shown_ = false;
};

// --- The steps of a render ---

// The refusals that need nothing but the score and the settings: no events,
// more than a render can count, no samples folder.
RenderStatus check_score(const Score &score, const RenderSettings &settings, std::string *error) {
    if (score.events.empty()) {
        *error = "the score has no events";
        return RENDER_FAILED;
    }
    if (score.events.size() > UINT32_MAX) {
        *error = "the score has more events than a render can hold";
        return RENDER_REFUSED;
    }
    struct stat root;
    const int found = stat(settings.samples_root.c_str(), &root);
    if (found != 0 || !S_ISDIR(root.st_mode)) {
        *error = "no samples folder " + settings.samples_root + ": " +
                 strerror(found != 0 ? errno : ENOTDIR);
        return RENDER_REFUSED;
    }
    return RENDER_OK;
}

// The indices of the events in the order they reach the handler: by time,
// equal times in score order. A recorded set is mostly in order already, so
// the sort is often skipped.
std::vector<uint32_t> events_in_time_order(const std::vector<ScoreEvent> &events) {
    std::vector<uint32_t> order(events.size());
    for (size_t k = 0; k < events.size(); k++) order[k] = (uint32_t)k;
    const auto earlier = [&events](uint32_t a, uint32_t b) { return events[a].time < events[b].time; };
    if (!std::is_sorted(order.begin(), order.end(), earlier))
        std::stable_sort(order.begin(), order.end(), earlier);
    return order;
}

// Whether each sample the score names (by sample_key) was found.
using SampleTable = std::unordered_map<uint64_t, bool>;

// Every sample is looked up before the first frame, synchronously, so that
// audio_play finds it and no Sound waits for a loader that an offline render
// lacks; and so that a render without its samples is refused before it
// starts. A message with speed 0 is dropped by the handler and needs none.
// Fills *found and report->missing; refuses under strict, or when no sample
// was found, and otherwise logs each missing one.
RenderStatus look_up_samples(const Score &score, const std::vector<uint32_t> &order,
                             const RenderSettings &settings, SampleTable *found,
                             RenderReport *report, std::string *error) {
    for (uint32_t k : order) {
        const ScoreEvent &e = score.events[k];
        if (e.values[PLAY_SPEED].f == 0.0f) continue;
        const uint64_t key = sample_key(e);
        if (found->count(key)) continue;
        const std::string name = score_sample_name(score, e);
        const bool loaded =
            sample_bank_find_or_load(name.c_str(), settings.samples_root.c_str(), settings.rate) != nullptr;
        found->emplace(key, loaded);
        if (!loaded) report->missing.push_back(name);
    }
    if (report->missing.empty()) return RENDER_OK;
    if (settings.strict) {
        *error = "samples missing (--strict): " + name_list(report->missing);
        return RENDER_REFUSED;
    }
    if (report->missing.size() == found->size()) {
        *error = "none of the score's samples is in " + settings.samples_root + ": " +
                 name_list(report->missing);
        return RENDER_REFUSED;
    }
    for (const std::string &name : report->missing)
        log_message(0, "vorn-render: no sample '%s'; its Sounds are left out\n", name.c_str());
    return RENDER_OK;
}

// A recorded set names each sample file it played as it was then: one that
// has changed since (its bytes) or gone would make the bounce another set
// than the one heard. Each is named with the events it affects: for a
// changed file those whose name leads to it; for a missing one those of its
// folder, whose indices now lead to other files. A warning, or with --strict
// a refusal when any event is affected.
RenderStatus check_sample_files(const Score &score, const RenderSettings &settings, std::string *error) {
    const std::vector<ScoreSampleFile> &files = score.header.sample_files;
    if (files.empty()) return RENDER_OK;
    std::unordered_map<std::string, int64_t> per_name;
    for (const ScoreEvent &e : score.events) per_name[score_sample_name(score, e)]++;
    struct Named { std::string path, folder; int64_t events; };
    std::vector<Named> names;
    const std::string root = settings.samples_root;
    for (const auto &[name, count] : per_name) {
        char path[600];
        if (!sample_bank_resolve_path(name.c_str(), root.c_str(), path, sizeof path)) continue;
        size_t folder = 0;
        while (folder < name.size() && isalnum((unsigned char)name[folder])) folder++;
        names.push_back({path, name.substr(0, folder), count});
    }
    std::vector<std::string> seen, warnings;
    std::string refused;
    bool affects = false;
    for (const ScoreSampleFile &f : files) {
        if (std::find(seen.begin(), seen.end(), f.path) != seen.end()) continue;
        seen.push_back(f.path);
        const std::string full = root + "/" + f.path;
        const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        uint64_t hash = 0;
        const bool missing = fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
        const bool changed = !missing && ((int64_t)st.st_size != f.size || !sample_bank_hash(fd, &hash) || hash != f.hash);
        if (fd >= 0) close(fd);
        if (!missing && !changed) continue;
        const size_t slash = f.path.find('/');
        int64_t events = 0;
        for (const Named &n : names) {
            const bool hit = missing && slash != std::string::npos ? n.folder == f.path.substr(0, slash) : n.path == full;
            if (hit) events += n.events;
        }
        affects = affects || events > 0;
        const std::string count = std::to_string(events) + " event" + (events == 1 ? "" : "s");
        refused += (refused.empty() ? "" : ", ") + f.path + (missing ? " (missing, " : " (changed, ") + count + ")";
        warnings.push_back(missing ? "vorn-render: sample file " + f.path +
                                         " is missing since the set was recorded; " + count +
                                         " of its folder may now play other files\n"
                                   : "vorn-render: sample file " + f.path +
                                         " has changed since the set was recorded; " + count +
                                         (events == 1 ? " plays" : " play") + " it as it is now\n");
    }
    if (settings.strict && affects) {
        *error = "samples changed since the set was recorded (--strict): " + refused;
        return RENDER_REFUSED;
    }
    for (const std::string &w : warnings) log_message(0, "%s", w.c_str());
    return RENDER_OK;
}

// The render's clock: frame 0 renders at t0, the first event's time; frames
// below 0 are the preroll's.
struct Timeline {
    double t0;
    int32_t rate;

    double time_of(int64_t frame) const {
        return frame < 0 ? t0 - (double)(-frame) / (double)rate : t0 + (double)frame / (double)rate;
    }
    int64_t first_frame_at(double target) const { return ::first_frame_at(t0, rate, target); }
};


// Applies one recorded control: a gain change moves the engine's output gain
// (unless gain changes are left out), a Silence all drops what waits and
// fades out what plays. Returns whether it was a Silence all.
bool apply_control(const ScoreControl &c, const RenderSettings &settings, RenderReport *report) {
    if (c.kind == SCORE_GAIN) {
        if (!settings.gain_changes) {
            report->gain_changes_left_out++;
            return false;
        }
        audio_set_output_gain((float)((double)c.gain * settings.gain_scale));
        report->gain_changes++;
        return false;
    }
    const int32_t dropped = audio_waiting_count();
    report->events -= dropped;
    report->silenced += dropped;
    audio_silence_all();
    report->silences++;
    return true;
}

// The controls of a recorded set, in the order the render meets them, each
// at the first frame at or after the time the live output took it; one from
// before the render's first frame is taken before it, as the state it starts
// in. The bus reads the gain and the silence requests as a block begins, so a
// block that starts at a control's frame hears it there, as the live block
// did.
class ControlSchedule {
public:
    ControlSchedule(const Score &score, const Timeline &time, int64_t preroll) : time_(time) {
        for (const ScoreControl &c : score.controls) {
            const ControlAt at = {frame_at_or_after(time.t0, time.rate, c.time, -preroll), &c};
            controls_.push_back(at);
            if (c.kind == SCORE_SILENCE) silences_.push_back(at);
        }
        const auto sooner = [](const ControlAt &a, const ControlAt &b) { return a.frame < b.frame; };
        std::stable_sort(controls_.begin(), controls_.end(), sooner);
        std::stable_sort(silences_.begin(), silences_.end(), sooner);
    }

    // Applies every control due at or before frame at: a gain change moves
    // the engine's output gain (unless gain changes are left out), a Silence
    // all drops what waits and fades out what plays.
    void apply(int64_t at, const RenderSettings &settings, RenderReport *report) {
        for (; next_control_ < controls_.size() && controls_[next_control_].frame <= at; next_control_++) {
            const ScoreControl &c = *controls_[next_control_].control;
            if (apply_control(c, settings, report)) silenced_before_ = std::max(silenced_before_, c.after);
        }
        while (next_silence_ < silences_.size() && silences_[next_silence_].frame <= at) next_silence_++;
    }

    // want, or fewer frames from at so as to stop at the next control.
    int64_t frames_to_next(int64_t at, int64_t want) const {
        if (next_control_ < controls_.size() && controls_[next_control_].frame - at < want)
            return controls_[next_control_].frame - at;
        return want;
    }

    // The frame a Silence all still to come holds event k (at time) back to:
    // an event that arrived after one and is due at or after its frame was
    // not waiting when the live output took it, and must not be waiting here
    // either; -1 for none.
    int64_t held_until(uint32_t k, double time) const {
        int64_t held = -1;
        if (next_silence_ == silences_.size()) return held;
        const int64_t starts = time_.first_frame_at(time);
        for (size_t j = next_silence_; j < silences_.size() && silences_[j].frame <= starts; j++)
            if (silences_[j].control->after <= k) held = std::max(held, silences_[j].frame);
        return held;
    }

    // Events written before the last Silence all applied: had they been
    // waiting, it dropped them, so the ones not handed over yet never are.
    uint64_t silenced_before() const { return silenced_before_; }

private:
    // A control at the frame the render applies it.
    struct ControlAt {
        int64_t frame;
        const ScoreControl *control;
    };

    Timeline time_;
    std::vector<ControlAt> controls_, silences_;
    size_t next_control_ = 0, next_silence_ = 0;
    uint64_t silenced_before_ = 0;
};

// The channel planes render_block renders one block into.
struct Planes {
    std::vector<float> data;
    float *plane[MAX_CHANNELS];

    explicit Planes(int32_t channels, int32_t frames = BLOCK_FRAMES) : data((size_t)channels * (size_t)frames) {
        for (int32_t c = 0; c < channels; c++) plane[c] = data.data() + (size_t)c * (size_t)frames;
    }
};

// Silence rendered, and not written, before frame 0 (RenderSettings'
// preroll), with the controls that fall in it.
void run_preroll(int64_t preroll, const Timeline &time, Planes &planes, ControlSchedule &controls,
                 const RenderSettings &settings, RenderReport *report) {
    for (int64_t f = -preroll; f < 0;) {
        controls.apply(f, settings, report);
        const int32_t n = (int32_t)controls.frames_to_next(f, std::min<int64_t>(block_of(settings), -f));
        render_block(planes.plane, n, time.time_of(f));
        f += n;
    }
}

// The events on their way to the /play handler: each reaches it before the
// frame of its time less the lead, as a sequencer sends ahead, unless a
// Silence all still to come holds it back until that Silence all is applied.
class EventFeed {
public:
    EventFeed(const Score &score, const std::vector<uint32_t> &order, const SampleTable &found,
              const Timeline &time, double lead)
        : score_(score), order_(order), found_(found), time_(time), lead_(lead),
          next_arrival_(arrival(0)) {}

    // Hands over every event whose arrival has come by frame, and every held
    // one whose Silence all has been applied. false when liblo runs out of
    // memory for a message.
    bool hand_over_due(int64_t frame, const ControlSchedule &controls, RenderReport *report) {
        bool handed = true;
        while (handed && next_ < order_.size() && next_arrival_ <= frame) {
            const uint32_t k = order_[next_++];
            if (next_ < order_.size()) next_arrival_ = arrival(next_);
            const int64_t until = controls.held_until(k, score_.events[k].time);
            if (until > frame)
                held_.push_back({until, k});
            else
                handed = hand_over(k, controls, report);
        }
        for (size_t h = 0; handed && h < held_.size();) {
            if (held_[h].frame > frame) {
                h++;
                continue;
            }
            handed = hand_over(held_[h].event, controls, report);
            held_.erase(held_.begin() + (ptrdiff_t)h);
        }
        return handed;
    }

    // Whether any event has still to reach the handler.
    bool events_left() const { return next_ < order_.size() || !held_.empty(); }

    // want, or fewer frames from frame so as to stop at the next arrival.
    int64_t frames_to_next(int64_t frame, int64_t want) const {
        return next_ < order_.size() ? std::min(want, next_arrival_ - frame) : want;
    }

private:
    // An event held back until a Silence all is applied.
    struct Held {
        int64_t frame;
        uint32_t event;
    };

    // The frame before which the k-th event in order reaches the handler.
    int64_t arrival(size_t k) const { return time_.first_frame_at(score_.events[order_[k]].time - lead_); }

    bool hand_over(uint32_t k, const ControlSchedule &controls, RenderReport *report) const {
        const ScoreEvent &e = score_.events[k];
        if (k < controls.silenced_before()) {
            report->silenced++;
            return true;
        }
        if (e.values[PLAY_SPEED].f != 0.0f) {
            const auto sample = found_.find(sample_key(e));
            if (sample == found_.end() || !sample->second) {
                report->left_out++;
                return true;
            }
        }
        lo_message m = score_message(score_, e);
        if (!m) return false;
        play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m,
                     nullptr);
        lo_message_free(m);
        report->events++;
        return true;
    }

    const Score &score_;
    const std::vector<uint32_t> &order_;
    const SampleTable &found_;
    Timeline time_;
    double lead_;
    size_t next_ = 0;
    int64_t next_arrival_;
    std::vector<Held> held_;
};

// The bytes of the samples of frames output frames.
double sample_bytes(const RenderSettings &settings, double frames) {
    const int width = settings.subtype == SF_FORMAT_PCM_16 ? 2 : settings.subtype == SF_FORMAT_PCM_24 ? 3 : 4;
    return frames * settings.channels * width;
}

std::string size_text(double bytes) {
    char text[32];
    if (bytes >= 1e9) snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    else if (bytes >= 1e6) snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else snprintf(text, sizeof text, "%.0f kB", std::ceil(bytes / 1e3));
    return text;
}

// Where the render ends. With a length (--seconds), at that frame. By
// default, once nothing is left to hand over or waiting and nothing plays
// (or ring_limit after the last event's start): music_end is that frame, and
// the delay lines' tail then runs for up to a second, or until the lines fall
// silent.
class RenderEnd {
public:
    RenderEnd(const RenderSettings &settings, const Timeline &time, double last_time)
        : fixed_(settings.seconds >= 0),
          total_(fixed_ ? std::llround(settings.seconds * (double)time.rate) : -1),
          limit_((int64_t)std::ceil((last_time - time.t0 + settings.ring_limit) * (double)time.rate)),
          ring_limit_(settings.ring_limit), block_(block_of(settings)), time_(time) {}

    // The frames the block at frame may take before the end or what leads
    // to it (up to the settings' block); 0 once the render is complete.
    int64_t frames_left(int64_t frame, bool events_left) {
        int64_t want = block_;
        if (fixed_) {
            if (frame >= total_) return 0;
            return std::min(want, total_ - frame);
        }
        const bool waits = audio_waiting_count() > 0;
        const bool plays = relaxed_load(active_sounds) > 0;
        if (music_end_ < 0 && !events_left && !waits && (!plays || frame >= limit_)) {
            if (plays) report_still_playing(ring_limit_, time_.t0);
            music_end_ = frame;
            tail_end_ = frame + time_.rate;
        }
        if (music_end_ >= 0) {
            if (frame >= tail_end_) return 0;
            // Once the lines hold nothing, nothing more can be heard.
            if (audio_delay_lines_silent()) {
                died_out_ = true;
                return 0;
            }
            return std::min(want, tail_end_ - frame);
        }
        if (!events_left && !waits) {
            // Only playing Sounds are left: the render must end on the very
            // frame the last one finishes, so it goes in blocks only as far
            // as they surely last, then frame by frame.
            return std::max<int64_t>(1, std::min({want, audio_frames_left_at_least(), limit_ - frame}));
        }
        if (!events_left) {
            // Stop the block at the frame the next waiting Sound is due, so
            // that the frame-by-frame end above starts in time.
            const int64_t due = time_.first_frame_at(audio_next_start());
            want = std::min(want, std::max<int64_t>(1, due + 1 - frame));
        }
        return want;
    }

    // In the delay tail of a default-length render.
    bool in_tail() const { return music_end_ >= 0; }
    // The tail ended because the lines fell silent, not at its second.
    bool died_out() const { return died_out_; }

private:
    bool fixed_;
    int64_t total_;
    int64_t limit_;
    double ring_limit_;
    int64_t block_;
    Timeline time_;
    int64_t music_end_ = -1;
    int64_t tail_end_ = -1;
    bool died_out_ = false;
};

// The length of the block at frame: as far as the end allows, stopped at the
// next arrival and the next control. 0 once the render is complete.
int64_t next_block_length(int64_t frame, RenderEnd &end, const EventFeed &feed,
                          const ControlSchedule &controls) {
    const int64_t want = end.frames_left(frame, feed.events_left());
    if (want == 0) return 0;
    return controls.frames_to_next(frame, feed.frames_to_next(frame, want));
}

// The rendered blocks on their way into the file: interleaved, measured for
// the report (peak, values an integer format clips) and written. In the
// delay tail, silent frames are held back until something follows them, so
// that a tail that dies out ends on its last sounding frame.
class BlockWriter {
public:
    BlockWriter(PartFile &out, const RenderSettings &settings, int32_t block_frames = BLOCK_FRAMES)
        : out_(out), channels_(settings.channels), integer_format_(settings.subtype != SF_FORMAT_FLOAT),
          interleaved_((size_t)settings.channels * (size_t)block_frames) {}

    bool write(const Planes &planes, int32_t n, bool in_tail, RenderReport *report, std::string *error) {
        for (int32_t i = 0; i < n; i++)
            for (int32_t c = 0; c < channels_; c++)
                interleaved_[(size_t)i * channels_ + c] = planes.plane[c][i];
        for (int32_t k = 0; k < n * channels_; k++) {
            const float a = std::fabs(interleaved_[(size_t)k]);
            report->peak = std::max(report->peak, a);
            if (integer_format_ && a > 1.0f) report->clipped++;
        }
        if (!in_tail) return out_.write(interleaved_.data(), n, error);
        int32_t last = n;
        while (last > 0) {
            bool quiet = true;
            for (int32_t c = 0; c < channels_; c++)
                if (interleaved_[(size_t)(last - 1) * channels_ + c] != 0.0f) quiet = false;
            if (!quiet) break;
            last--;
        }
        if (last > 0) {
            if (!out_.write_silence(zeros_held_, error)) return false;
            zeros_held_ = 0;
            if (!out_.write(interleaved_.data(), last, error)) return false;
        }
        zeros_held_ += n - last;
        return true;
    }

    // Finishes the file of a render that rendered *frames: a tail cut off at
    // its second keeps its silent frames; one that died out does not, and
    // *frames then counts only what was written.
    bool finish(bool died_out, int64_t *frames, std::string *error) {
        if (died_out)
            *frames -= zeros_held_;
        else if (!out_.write_silence(zeros_held_, error))
            return false;
        return true;
    }

private:
    PartFile &out_;
    int32_t channels_;
    bool integer_format_;
    std::vector<float> interleaved_;
    int64_t zeros_held_ = 0;  // silent tail frames not yet written
};

// Whether score can render on the timeline it notes with settings.
bool has_recorded_timeline(const Score &score, const RenderSettings &settings) {
    return settings.recorded_timeline && score.header.recorded && score.bus && !score.clocks.empty() &&
           !score.admits.empty() && score.header.rate && *score.header.rate == settings.rate &&
           score.header.channels && *score.header.channels == settings.channels;
}

// The recorded timeline (RenderSettings::recorded_timeline). The blocks keep
// the live length and the live clock: the block at frame f renders at
// anchor + (f - frame of the anchor) / rate, the arithmetic of the drivers'
// frame clocks, and every Sound a block admitted live is handed to the /play
// handler just before that block, so that it takes its steal, its bus delay
// and its start time where the live engine took them.
RenderStatus render_recorded(const Score &score, const RenderSettings &settings, const SampleTable &found,
                             PartFile &out, RenderReport *report, std::string *error) {
    report->recorded_timeline = true;
    const ScoreBus &bus = *score.bus;
    const int32_t block = bus.block_frames;
    const int32_t rate = settings.rate;
    std::unordered_map<uint64_t, uint32_t> by_message;
    for (size_t k = 0; k < score.events.size(); k++)
        if (score.events[k].message) by_message.emplace(score.events[k].message, (uint32_t)k);
    struct Admission {
        int64_t frame;
        uint32_t event;
    };
    std::vector<Admission> admits;
    for (const ScoreAdmit &a : score.admits) {
        const auto e = by_message.find(a.message);
        if (e != by_message.end()) admits.push_back({a.frame, e->second});
    }
    std::stable_sort(admits.begin(), admits.end(),
                     [](const Admission &a, const Admission &b) { return a.frame < b.frame; });
    // A Sound auditioned in the window has no number: it was due as the next
    // block began, and is handed over before the block its time names. A
    // message whose admission the recording never noted (the program died
    // before its note reached the file) still plays: handed over --lead
    // seconds before its time, as on the ideal timeline.
    std::vector<bool> admitted(score.events.size(), false);
    for (const Admission &a : admits) admitted[a.event] = true;
    std::vector<uint32_t> auditions;
    auto handed_at = [&score, &settings](uint32_t k) {
        return score.events[k].message ? score.events[k].time - settings.lead : score.events[k].time;
    };
    for (size_t k = 0; k < score.events.size(); k++)
        if (!admitted[k]) auditions.push_back((uint32_t)k);
    std::stable_sort(auditions.begin(), auditions.end(),
                     [&handed_at](uint32_t a, uint32_t b) { return handed_at(a) < handed_at(b); });
    size_t next_audition = 0;
    std::vector<ScoreClock> clocks(score.clocks.begin(), score.clocks.end());
    std::stable_sort(clocks.begin(), clocks.end(),
                     [](const ScoreClock &a, const ScoreClock &b) { return a.frame < b.frame; });
    // A Sound admitted as the recording began may have been noted before the
    // bus was; the render then starts at its block.
    const int64_t start = admits.empty() ? bus.frame : std::min(bus.frame, admits.front().frame);
    size_t next_clock = 0;
    ScoreClock clock = clocks.front();
    while (next_clock < clocks.size() && clocks[next_clock].frame <= start) clock = clocks[next_clock++];
    relaxed_store(clock_offset, clock.offset);

    struct ControlAt {
        double time;
        const ScoreControl *control;
    };
    std::vector<ControlAt> controls;
    for (const ScoreControl &c : score.controls) controls.push_back({c.time, &c});
    std::stable_sort(controls.begin(), controls.end(),
                     [](const ControlAt &a, const ControlAt &b) { return a.time < b.time; });
    size_t next_control = 0;

    Planes planes(settings.channels, block);
    BlockWriter writer(out, settings, block);
    Progress progress(settings.progress, rate, settings.seconds >= 0 ? settings.seconds : -1);
    const int64_t total = settings.seconds >= 0 ? std::llround(settings.seconds * (double)rate) : -1;
    const int64_t last_admit = admits.empty() ? start : admits.back().frame;
    const int64_t limit = last_admit + (int64_t)std::ceil(settings.ring_limit * (double)rate);
    compressor_gain = bus.compressor;
    size_t next_admit = 0;
    int64_t frame = start;
    int64_t tail_end = -1;
    bool died_out = false;
    for (;;) {
        if (render_interrupted) {
            progress.finish();
            *error = "interrupted";
            return RENDER_INTERRUPTED;
        }
        const int64_t written = frame - start;
        if (total >= 0 && written >= total) break;
        while (next_clock < clocks.size() && clocks[next_clock].frame <= frame) {
            clock = clocks[next_clock++];
            relaxed_store(clock_offset, clock.offset);
        }
        const double base = clock.anchor + (double)(frame - clock.frame) / (double)rate;
        // Each control was taken by the block whose time (on the messages'
        // scale) its time tag names: the block that starts within half a
        // frame of it, since the tag's step and the sum that formed it round.
        const double taken_by = base + clock.offset + 0.5 / (double)rate;
        for (; next_control < controls.size() && controls[next_control].time <= taken_by; next_control++)
            apply_control(*controls[next_control].control, settings, report);
        std::vector<uint32_t> due;
        for (; next_admit < admits.size() && admits[next_admit].frame <= frame; next_admit++)
            due.push_back(admits[next_admit].event);
        for (; next_audition < auditions.size() && handed_at(auditions[next_audition]) <= taken_by; next_audition++)
            due.push_back(auditions[next_audition]);
        for (const uint32_t k : due) {
            const ScoreEvent &e = score.events[k];
            if (e.values[PLAY_SPEED].f != 0.0f) {
                const auto sample = found.find(sample_key(e));
                if (sample == found.end() || !sample->second) {
                    report->left_out++;
                    continue;
                }
            }
            lo_message m = score_message(score, e);
            if (!m) {
                *error = "out of memory";
                return RENDER_FAILED;
            }
            play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m,
                         nullptr);
            lo_message_free(m);
            report->events++;
        }
        const bool events_left = next_admit < admits.size() || next_audition < auditions.size();
        const bool busy = audio_waiting_count() > 0 || relaxed_load(active_sounds) > 0;
        if (total < 0 && tail_end < 0 && !events_left && (!busy || frame >= limit)) {
            if (busy) report_still_playing(settings.ring_limit, clock.anchor + clock.offset);
            tail_end = frame + rate;
        }
        if (tail_end >= 0) {
            if (frame >= tail_end) break;
            if (audio_delay_lines_silent()) {
                died_out = true;
                break;
            }
        }
        int64_t n = block;
        if (total >= 0) n = std::min<int64_t>(n, total - written);
        render_block(planes.plane, (int32_t)n, base);
        if (!writer.write(planes, (int32_t)n, tail_end >= 0, report, error)) return RENDER_FAILED;
        frame += n;
        progress.show(frame - start);
    }
    int64_t frames = frame - start;
    if (!writer.finish(died_out, &frames, error)) return RENDER_FAILED;
    progress.finish();
    if (!out.commit(error)) return RENDER_FAILED;
    report->frames = frames;
    return RENDER_OK;
}

}  // namespace

float render_output_gain(float gain_db) { return audio_gain_factor(gain_db); }

RenderStatus render_score(const Score &score, const RenderSettings &settings,
                          const std::string &out_path, RenderReport *report, std::string *error) {
    const double started = monotonic_seconds();
    *report = RenderReport();
    const RenderStatus checked = check_score(score, settings, error);
    if (checked != RENDER_OK) return checked;
    if (!set_up_engine(settings)) {
        *error = "no memory for the delay lines";
        return RENDER_FAILED;
    }
    const std::vector<uint32_t> order = events_in_time_order(score.events);
    const Timeline time = {score.events[order.front()].time, settings.rate};
    const double last_time = score.events[order.back()].time;
    if (last_time - time.t0 > SCORE_SPAN_LIMIT) {
        *error = "the score's events lie more than 24 hours apart";
        return RENDER_REFUSED;
    }
    SampleTable found;
    const RenderStatus looked_up = look_up_samples(score, order, settings, &found, report, error);
    if (looked_up != RENDER_OK) return looked_up;
    const RenderStatus identical = check_sample_files(score, settings, error);
    if (identical != RENDER_OK) return identical;

    // The file's size is known within bounds before the render: at least
    // up to the last event's start (or the length asked for), at most
    // ring_limit and the tail's second after it. A disk that cannot hold the
    // least is found now, not hours into the render; a file that may pass
    // the WAV format's 4 GB is RF64.
    const double least_frames = settings.seconds >= 0 ? std::round(settings.seconds * settings.rate)
                                                      : std::ceil((last_time - time.t0) * settings.rate);
    const double most_frames = settings.seconds >= 0
                                   ? least_frames
                                   : std::ceil((last_time - time.t0 + settings.ring_limit + 1) * settings.rate) +
                                         BLOCK_FRAMES;
    const bool rf64 = sample_bytes(settings, most_frames) > (double)settings.wav_limit_bytes;
    std::filesystem::path folder = std::filesystem::path(out_path).parent_path();
    if (folder.empty()) folder = ".";
    struct statvfs disk;
    const double least = sample_bytes(settings, least_frames) + 65536;
    if (statvfs(folder.c_str(), &disk) == 0 && (double)disk.f_bavail * (double)disk.f_frsize < least) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.0f s", least_frames / settings.rate);
        *error = "cannot write " + out_path + ": the render needs at least " + size_text(least) + " (" +
                 seconds + " at " + std::to_string(settings.rate) + " Hz, " + std::to_string(settings.channels) +
                 " channels) and the disk has " + size_text((double)disk.f_bavail * (double)disk.f_frsize) +
                 " free";
        return RENDER_REFUSED;
    }

    PartFile out;
    if (!out.open(out_path, settings, rf64, error)) return RENDER_FAILED;
    if (has_recorded_timeline(score, settings)) {
        const RenderStatus recorded = render_recorded(score, settings, found, out, report, error);
        report->seconds_taken = monotonic_seconds() - started;
        return recorded;
    }
    Planes planes(settings.channels);
    const int64_t preroll = std::llround(std::max(settings.preroll, 0.0) * (double)settings.rate);
    ControlSchedule controls(score, time, preroll);
    run_preroll(preroll, time, planes, controls, settings, report);

    EventFeed feed(score, order, found, time, settings.lead);
    RenderEnd end(settings, time, last_time);
    BlockWriter writer(out, settings);
    Progress progress(settings.progress, settings.rate, settings.seconds >= 0 ? settings.seconds : -1);
    int64_t frame = 0;
    for (;;) {
        if (render_interrupted) {
            progress.finish();
            *error = "interrupted";
            return RENDER_INTERRUPTED;
        }
        // Controls first: an event handed over at a Silence all's frame
        // arrives after it.
        controls.apply(frame, settings, report);
        if (!feed.hand_over_due(frame, controls, report)) {
            *error = "out of memory";
            return RENDER_FAILED;
        }
        const int32_t n = (int32_t)next_block_length(frame, end, feed, controls);
        if (n == 0) break;
        render_block(planes.plane, n, time.time_of(frame));
        if (!writer.write(planes, n, end.in_tail(), report, error)) return RENDER_FAILED;
        frame += n;
        progress.show(frame);
    }
    if (!writer.finish(end.died_out(), &frame, error)) return RENDER_FAILED;
    progress.finish();
    if (!out.commit(error)) return RENDER_FAILED;
    report->frames = frame;
    report->seconds_taken = monotonic_seconds() - started;
    return RENDER_OK;
}

std::string render_summary(const RenderReport &report, const RenderSettings &settings,
                           const std::string &out_path) {
    const double length = (double)report.frames / settings.rate;
    char peak[64];
    if (report.peak > 0)
        snprintf(peak, sizeof peak, "peak %.1f dBFS", 20 * std::log10((double)report.peak));
    else
        snprintf(peak, sizeof peak, "peak -inf dBFS (silent)");
    std::string line = "vorn-render: wrote " + out_path + ": " + std::to_string(report.events) +
                       " event" + (report.events == 1 ? "" : "s") + " rendered, ";
    if (report.missing.empty())
        line += "no samples missing";
    else
        line += std::to_string(report.missing.size()) + " sample" +
                (report.missing.size() == 1 ? "" : "s") + " missing (" + name_list(report.missing) +
                "; " + std::to_string(report.left_out) + " event" +
                (report.left_out == 1 ? "" : "s") + " left out)";
    line += controls_summary(report);
    char figures[256];
    snprintf(figures, sizeof figures, ", %.3f s, %d Hz, %d channel%s, %s", length, settings.rate,
             settings.channels, settings.channels == 1 ? "" : "s", peak);
    line += figures;
    if (report.clipped > 0)
        line += ", " + std::to_string(report.clipped) + " sample" +
                (report.clipped == 1 ? "" : "s") + " clipped";
    // Three digits of the time, from microseconds to hours.
    const double taken = std::max(report.seconds_taken, 1e-6);
    snprintf(figures, sizeof figures, taken < 100 ? ", rendered in %.3g s (%.0fx real time)"
                                                  : ", rendered in %.0f s (%.0fx real time)",
             taken, length / taken);
    line += figures;
    return line;
}
