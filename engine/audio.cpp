// The Sound pool, the three scheduling lists, cut groups and the preparation
// of a Sound's derived values.
#include "engine/audio.h"

#include <pthread.h>

int32_t engine_sample_rate = 44100;
int32_t channel_count = 2;
// 16 * 10^(-18/20): the mix of up to sixteen voices lands near full scale.
float output_gain = 2.0142806f;
bool compressor_on = false;
bool shape_gain_compensation = false;
bool late_trigger = false;
char *samples_root = nullptr;
double clock_offset = 0;
int32_t active_sounds = 0;
float bus_delay_time = 0.1f;
float bus_delay_feedback = 0.7f;
WorkerPool *read_file_pool = nullptr;

Sound sound_pool[MAX_SOUNDS];
Sound *loading = nullptr;
Sound *waiting = nullptr;
Sound *playing = nullptr;
pthread_mutex_t waiting_lock;
pthread_mutex_t loading_lock;
pthread_mutex_t pool_lock;
