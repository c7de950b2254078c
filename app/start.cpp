// The start path: from the program's settings to a running engine, recording
// and OSC server.
#include "app/start.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/teardown.h"
#include "engine/audio.h"
#include "log/log.h"
#include "record/record.h"

// Carries the settings into a running program in a fixed order: engine, recording, folder watch,
// OSC server. The recording and the watch need a running engine, while the server is started even
// if the engine failed. Starter::run can be called again: an engine or server that already runs is
// not started anew, and one that failed is tried once more.
EngineSettings engine_settings_for(const AppSettings &s) {
    EngineSettings engine = {};
    engine.channel_count = s.channels;
    engine.engine_sample_rate = SAMPLE_RATES[s.sample_rate_index];
    engine.output_gain = audio_gain_factor((float)s.gain_db);
    engine.output = backend_name(s);
    engine.compressor_on = s.compressor_on;
    engine.shape_gain_compensation = s.shape_gain_compensation;
    engine.late_trigger = s.late_trigger;
    engine.worker_count = s.workers;
    const std::u8string root = s.samples_root.u8string();
    engine.samples_root = strdup(std::string(root.begin(), root.end()).c_str());
    engine.preload = s.preload;
    engine.device = s.output_device.empty() ? nullptr : s.output_device.c_str();
    engine.device_index = s.output_device_index;
    engine.polyphony = s.polyphony;
    engine.pool = pool_records(s);
    engine.block_frames = s.block_frames;
    engine.limiter_on = s.limiter_on;
    return engine;
}

int start_recording(const AppSettings &settings) {
    return record_start(settings.record_file.empty() ? nullptr : settings.record_file.c_str());
}

void Starter::run(const AppSettings &s, bool &engine_running, bool &osc_running) {
    log_clear();
    if (!engine_running) {
        EngineSettings engine = engine_settings_for(s);
        engine_running = engine_start(&engine) != 0;
        // The granted block size is known only after the engine's start, and the recorder needs it
        // before start_recording below.
        if (block_granted > 0) record_block_frames = block_granted;
        // After audio_init has set its own exit hook, so that this one runs
        // first and stops the OSC server before that one stops the workers.
        program_teardown_at_exit();
    }
    // Outside the block above, so a later run with the engine already up can still start a
    // recording. Its result is not looked at: a failed recording does not hold up the rest.
    if (engine_running && s.record_set && !record_running()) start_recording(s);
    if (engine_running && watch_start) {
        const std::u8string root = s.samples_root.u8string();
        watch_start(std::string(root.begin(), root.end()).c_str(), relaxed_load(engine_sample_rate), 0);
    }
    if (!osc_running) {
        // Set before server_start, in bytes: 4096 KiB becomes 4194304.
        server_receive_buffer = s.receive_buffer_kb * 1024;
        osc_running = server_start(s.osc_port_text) != 0;
    }
}
