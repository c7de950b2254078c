// The program's teardown order.
#include "app/teardown.h"

#include <cstdlib>

#include "osc/server.h"
#include "output/output.h"
#include "record/record.h"
#include "samples/samples.h"

void program_teardown(void) {
    audio_output_stop();
    server_stop();
    // It loads changed files, as the workers do, but for no Sound.
    sample_bank_watch_stop();
    audio_shutdown();
    record_stop();
}

void program_teardown_at_exit(void) {
    static bool registered = false;
    if (registered) return;
    atexit(program_teardown);
    registered = true;
}
