// The offline render pipeline: engine set-up, the simulated clock that hands
// events to the /play handler as a sequencer would send them, block rendering
// and the WAV file that appears only when it is complete.
#include "render/render.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Frames per render_block call, the size of a typical driver block.
constexpr int32_t BLOCK_FRAMES = 1024;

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

// A control of a recorded set at the frame the render applies it.
struct ControlAt {
    int64_t frame;
    const ScoreControl *control;
};

// An event held back until a Silence all is applied.
struct Held {
    int64_t frame;
    uint32_t event;
};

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
    std::vector<PlayingSound> sounds(MAX_SOUNDS);
    const int count = std::min<int>(audio_playing_sounds(sounds.data(), MAX_SOUNDS), MAX_SOUNDS);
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

    bool open(const std::string &out_path, const RenderSettings &settings, std::string *error) {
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
        info.format = SF_FORMAT_WAV | settings.subtype;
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

}  // namespace

float render_output_gain(float gain_db) { return audio_gain_factor(gain_db); }

RenderStatus render_score(const Score &score, const RenderSettings &settings,
                          const std::string &out_path, RenderReport *report, std::string *error) {
    const double started = monotonic_seconds();
    *report = RenderReport();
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
    if (!set_up_engine(settings)) {
        *error = "no memory for the delay lines";
        return RENDER_FAILED;
    }

    // Events reach the handler in time order; equal times keep score order.
    // A recorded set is mostly in order already, so the sort is often skipped.
    const std::vector<ScoreEvent> &events = score.events;
    const size_t count = events.size();
    std::vector<uint32_t> order(count);
    for (size_t k = 0; k < count; k++) order[k] = (uint32_t)k;
    const auto earlier = [&events](uint32_t a, uint32_t b) { return events[a].time < events[b].time; };
    if (!std::is_sorted(order.begin(), order.end(), earlier))
        std::stable_sort(order.begin(), order.end(), earlier);
    const double t0 = events[order.front()].time;
    const double last_time = events[order.back()].time;
    const int32_t rate = settings.rate;
    if (last_time - t0 > SCORE_SPAN_LIMIT) {
        *error = "the score's events lie more than 24 hours apart";
        return RENDER_REFUSED;
    }

    // Every sample is looked up before the first frame, synchronously, so that
    // audio_play finds it and no Sound waits for a loader that an offline
    // render lacks; and so that a render without its samples is refused before
    // it starts. A message with speed 0 is dropped by the handler and needs none.
    std::unordered_map<uint64_t, bool> sample_found;
    for (uint32_t k : order) {
        const ScoreEvent &e = events[k];
        if (e.values[PLAY_SPEED].f == 0.0f) continue;
        const uint64_t key = sample_key(e);
        if (sample_found.count(key)) continue;
        const std::string name = score_sample_name(score, e);
        const bool loaded = sample_bank_find_or_load(name.c_str(), settings.samples_root.c_str(), rate) != nullptr;
        sample_found.emplace(key, loaded);
        if (!loaded) report->missing.push_back(name);
    }
    if (!report->missing.empty()) {
        if (settings.strict) {
            *error = "samples missing (--strict): " + name_list(report->missing);
            return RENDER_REFUSED;
        }
        if (report->missing.size() == sample_found.size()) {
            *error = "none of the score's samples is in " + settings.samples_root + ": " +
                     name_list(report->missing);
            return RENDER_REFUSED;
        }
        for (const std::string &name : report->missing)
            log_message(0, "vorn-render: no sample '%s'; its Sounds are left out\n", name.c_str());
    }

    const bool fixed = settings.seconds >= 0;
    const int64_t total = fixed ? std::llround(settings.seconds * (double)rate) : -1;
    const int64_t limit = (int64_t)std::ceil((last_time - t0 + settings.ring_limit) * (double)rate);
    const bool integer_format = settings.subtype != SF_FORMAT_FLOAT;

    PartFile out;
    if (!out.open(out_path, settings, error)) return RENDER_FAILED;

    const int32_t channels = settings.channels;
    std::vector<float> planes((size_t)channels * BLOCK_FRAMES);
    std::vector<float> interleaved((size_t)channels * BLOCK_FRAMES);
    float *plane[MAX_CHANNELS];
    for (int32_t c = 0; c < channels; c++) plane[c] = planes.data() + (size_t)c * BLOCK_FRAMES;

    const int64_t preroll = std::llround(std::max(settings.preroll, 0.0) * (double)rate);

    // The controls in the order the render meets them, each at the first
    // frame at or after the time the live output took it; one from before
    // the render's first frame is taken before it, as the state it starts in.
    // The bus reads the gain and the silence requests as a block begins, so
    // a block that starts at a control's frame hears it there, as the live
    // block did.
    std::vector<ControlAt> controls, silences;
    for (const ScoreControl &c : score.controls) {
        const ControlAt at = {frame_at_or_after(t0, rate, c.time, -preroll), &c};
        controls.push_back(at);
        if (c.kind == SCORE_SILENCE) silences.push_back(at);
    }
    const auto sooner = [](const ControlAt &a, const ControlAt &b) { return a.frame < b.frame; };
    std::stable_sort(controls.begin(), controls.end(), sooner);
    std::stable_sort(silences.begin(), silences.end(), sooner);
    size_t next_control = 0, next_silence = 0;
    // Events written before the last Silence all applied: had they been
    // waiting, it dropped them, so the ones not handed over yet never are.
    uint64_t silenced_before = 0;
    const auto apply_controls = [&](int64_t at) {
        for (; next_control < controls.size() && controls[next_control].frame <= at; next_control++) {
            const ScoreControl &c = *controls[next_control].control;
            if (c.kind == SCORE_GAIN) {
                if (!settings.gain_changes) {
                    report->gain_changes_left_out++;
                    continue;
                }
                audio_set_output_gain((float)((double)c.gain * settings.gain_scale));
                report->gain_changes++;
                continue;
            }
            const int32_t dropped = audio_waiting_count();
            report->events -= dropped;
            report->silenced += dropped;
            audio_silence_all();
            silenced_before = std::max(silenced_before, c.after);
            report->silences++;
        }
        while (next_silence < silences.size() && silences[next_silence].frame <= at) next_silence++;
    };
    // Frames from at to the next control, or to none when there is none.
    const auto frames_to_control = [&](int64_t at, int64_t want) {
        if (next_control < controls.size() && controls[next_control].frame - at < want)
            return controls[next_control].frame - at;
        return want;
    };
    // The frame a Silence all still to come holds event k back to: an event
    // that arrived after one and is due at or after its frame was not
    // waiting when the live output took it, and must not be waiting here
    // either; -1 for none.
    const auto held_until = [&](uint32_t k) {
        int64_t held = -1;
        if (next_silence == silences.size()) return held;
        const int64_t starts = first_frame_at(t0, rate, events[k].time);
        for (size_t j = next_silence; j < silences.size() && silences[j].frame <= starts; j++)
            if (silences[j].control->after <= k) held = std::max(held, silences[j].frame);
        return held;
    };
    std::vector<Held> held;

    for (int64_t f = -preroll; f < 0;) {
        apply_controls(f);
        const int32_t n = (int32_t)frames_to_control(f, std::min<int64_t>(BLOCK_FRAMES, -f));
        render_block(plane, n, t0 - (double)(-f) / (double)rate);
        f += n;
    }

    Progress progress(settings.progress, rate, fixed ? settings.seconds : -1);
    size_t next = 0;
    // The frame before which the next event reaches the handler.
    const auto arrival = [&](size_t k) {
        return first_frame_at(t0, rate, events[order[k]].time - settings.lead);
    };
    int64_t next_arrival = arrival(0);
    int64_t frame = 0;
    // Default length: music_end is the frame after the last Sound finished;
    // the delay tail then runs to tail_end or until the lines fall silent.
    int64_t music_end = -1;
    int64_t tail_end = -1;
    int64_t zeros_held = 0;  // silent tail frames not yet written
    bool silent_tail = false;

    for (;;) {
        if (render_interrupted) {
            progress.finish();
            *error = "interrupted";
            return RENDER_INTERRUPTED;
        }
        // Controls first: an event handed over at a Silence all's frame
        // arrives after it.
        apply_controls(frame);
        // Hand over every event whose arrival time has come, before the frame.
        const auto hand_over = [&](uint32_t k) {
            const ScoreEvent &e = events[k];
            if (k < silenced_before) {
                report->silenced++;
                return true;
            }
            if (e.values[PLAY_SPEED].f != 0.0f && !sample_found[sample_key(e)]) {
                report->left_out++;
                return true;
            }
            lo_message m = score_message(score, e);
            if (!m) return false;
            play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m),
                         lo_message_get_argc(m), m, nullptr);
            lo_message_free(m);
            report->events++;
            return true;
        };
        bool handed = true;
        while (handed && next < count && next_arrival <= frame) {
            const uint32_t k = order[next++];
            if (next < count) next_arrival = arrival(next);
            const int64_t until = held_until(k);
            if (until > frame)
                held.push_back({until, k});
            else
                handed = hand_over(k);
        }
        for (size_t h = 0; handed && h < held.size();) {
            if (held[h].frame > frame) {
                h++;
                continue;
            }
            handed = hand_over(held[h].event);
            held.erase(held.begin() + (ptrdiff_t)h);
        }
        if (!handed) {
            *error = "out of memory";
            return RENDER_FAILED;
        }

        int64_t want = BLOCK_FRAMES;
        if (fixed) {
            if (frame >= total) break;
            want = std::min(want, total - frame);
        } else {
            const bool events_left = next < count || !held.empty();
            const bool waits = audio_waiting_count() > 0;
            const bool plays = relaxed_load(active_sounds) > 0;
            if (music_end < 0 && !events_left && !waits && (!plays || frame >= limit)) {
                if (plays) report_still_playing(settings.ring_limit, t0);
                music_end = frame;
                tail_end = frame + rate;
            }
            if (music_end >= 0) {
                if (frame >= tail_end) break;
                // Once the lines hold nothing, nothing more can be heard.
                if (audio_delay_lines_silent()) {
                    silent_tail = true;
                    break;
                }
                want = std::min(want, tail_end - frame);
            } else if (!events_left && !waits) {
                // Only playing Sounds are left: the render must end on the very
                // frame the last one finishes, so it goes in blocks only as far
                // as they surely last, then frame by frame.
                want = std::max<int64_t>(1, std::min({want, audio_frames_left_at_least(), limit - frame}));
            } else if (!events_left) {
                // Stop the block at the frame the next waiting Sound is due, so
                // that the frame-by-frame end above starts in time.
                const int64_t due = first_frame_at(t0, rate, audio_next_start());
                want = std::min(want, std::max<int64_t>(1, due + 1 - frame));
            }
        }
        if (next < count) want = std::min(want, next_arrival - frame);
        want = frames_to_control(frame, want);

        const int32_t n = (int32_t)want;
        render_block(plane, n, t0 + (double)frame / (double)rate);
        for (int32_t i = 0; i < n; i++)
            for (int32_t c = 0; c < channels; c++)
                interleaved[(size_t)i * channels + c] = plane[c][i];
        for (int32_t k = 0; k < n * channels; k++) {
            const float a = std::fabs(interleaved[(size_t)k]);
            report->peak = std::max(report->peak, a);
            if (integer_format && a > 1.0f) report->clipped++;
        }

        if (music_end >= 0) {
            // In the tail, silent frames are held back until something follows
            // them, so a tail that dies out ends on its last sounding frame.
            int32_t last = n;
            while (last > 0) {
                bool quiet = true;
                for (int32_t c = 0; c < channels; c++)
                    if (interleaved[(size_t)(last - 1) * channels + c] != 0.0f) quiet = false;
                if (!quiet) break;
                last--;
            }
            if (last > 0) {
                if (!out.write_silence(zeros_held, error)) return RENDER_FAILED;
                zeros_held = 0;
                if (!out.write(interleaved.data(), last, error)) return RENDER_FAILED;
            }
            zeros_held += n - last;
        } else if (!out.write(interleaved.data(), n, error)) {
            return RENDER_FAILED;
        }
        frame += n;
        progress.show(frame);
    }
    // A tail cut off at one second keeps its silent frames; one that died out
    // does not.
    if (!silent_tail && !out.write_silence(zeros_held, error)) return RENDER_FAILED;
    if (silent_tail) frame -= zeros_held;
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
