// Background jobs: a mutex-guarded FIFO of Jobs and a fixed set of worker
// threads that run them. The engine's one pool is read_file_pool, which loads
// samples away from the audio and OSC threads.
//
// Threads: any thread submits; the pool's workers pop and run. Lock order:
// the pool's lock before its queue's lock. No lock is held while a Job runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

// The routine of a Job; its result is ignored.
typedef int (*JobFunction)(void *argument);

struct Job {
    JobFunction function;
    void *argument;            // handed to function; never read or released
};

struct JobNode {
    Job job;
    JobNode *next;
};

struct JobQueue {
    JobNode *head;
    JobNode *tail;
    int32_t count;
    pthread_mutex_t lock;      // guards head, tail and count
};

struct WorkerPool {
    pthread_t *threads;
    JobQueue *queue;
    uint32_t thread_count;
    pthread_mutex_t lock;      // goes with wakeup
    pthread_cond_t wakeup;
    std::atomic<bool> running;
};

// A new empty queue, or nullptr when memory runs out.
JobQueue *job_queue_create(void);
// Appends job. Returns 1, or 0 when its node cannot be allocated; on failure
// the queue is unchanged.
int job_queue_push(JobQueue *queue, Job job);
// Removes the first Job into dest (dest may be nullptr). 0 when empty.
int job_queue_pop(JobQueue *queue, Job *dest);
int job_queue_is_empty(JobQueue *queue);
// Releases every queued node without running its Job, then the queue.
void job_queue_destroy(JobQueue *queue);

// A running pool of thread_count workers (0 is allowed: Jobs are queued and
// never run), or nullptr when it cannot be built.
WorkerPool *worker_pool_create(uint32_t thread_count);
// Queues a Job and wakes the idle workers. Returns 1 when queued; 0 when the
// push fails or pool is nullptr.
int worker_pool_submit(WorkerPool *pool, JobFunction function, void *argument);
// Stops the workers (a running Job finishes first, queued Jobs are dropped
// unrun) and releases the pool.
void worker_pool_shutdown(WorkerPool *pool);
