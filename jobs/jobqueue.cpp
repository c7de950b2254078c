// The job queue (a mutex-guarded FIFO of Jobs) and the worker pool whose
// threads run them.
//
// Threads: any thread pushes or submits; workers pop. A queue's lock guards
// its head, tail and count, and is held only for the pointer operations. The
// pool's lock goes with wakeup: submitters broadcast under it, and a worker
// checks running and the queue's emptiness under it before it sleeps, so a
// Job submitted between a worker's empty pop and its wait is never missed.
// Lock order: pool lock before queue lock. No lock is held while a Job runs.

#include "jobs/jobqueue.h"

#include <cstdlib>
#include <new>

JobQueue *job_queue_create(void) {
    JobQueue *queue = (JobQueue *)calloc(1, sizeof(JobQueue));
    if (!queue) return nullptr;
    if (pthread_mutex_init(&queue->lock, nullptr) != 0) {
        free(queue);
        return nullptr;
    }
    return queue;
}

int job_queue_push(JobQueue *queue, Job job) {
    // The node is made before the lock is taken, so a failed allocation
    // leaves the queue untouched and the critical section stays short.
    JobNode *node = (JobNode *)malloc(sizeof(JobNode));
    if (!node) return 0;
    node->job = job;
    node->next = nullptr;
    pthread_mutex_lock(&queue->lock);
    if (!queue->head)
        queue->head = node;
    else
        queue->tail->next = node;
    queue->count++;
    queue->tail = node;
    pthread_mutex_unlock(&queue->lock);
    return 1;
}

int job_queue_pop(JobQueue *queue, Job *dest) {
    pthread_mutex_lock(&queue->lock);
    JobNode *node = queue->head;
    if (!node) {
        pthread_mutex_unlock(&queue->lock);
        return 0;
    }
    if (dest) *dest = node->job;
    if (node == queue->tail) {
        queue->head = nullptr;
        queue->tail = nullptr;
    } else {
        queue->head = node->next;
    }
    queue->count--;
    pthread_mutex_unlock(&queue->lock);
    free(node);
    return 1;
}

int job_queue_is_empty(JobQueue *queue) {
    pthread_mutex_lock(&queue->lock);
    const int empty = queue->head == nullptr;
    pthread_mutex_unlock(&queue->lock);
    return empty;
}

void job_queue_destroy(JobQueue *queue) {
    if (!queue) return;
    JobNode *node = queue->head;
    while (node) {
        JobNode *next = node->next;
        free(node);
        node = next;
    }
    pthread_mutex_destroy(&queue->lock);
    free(queue);
}

static void *worker_loop(void *argument) {
    WorkerPool *pool = (WorkerPool *)argument;
    while (pool->running.load()) {
        Job job;
        if (job_queue_pop(pool->queue, &job)) {
            job.function(job.argument);
            continue;
        }
        pthread_mutex_lock(&pool->lock);
        // Checked again under the lock that submit broadcasts under: a Job
        // pushed after the empty pop above is seen here, or its broadcast
        // comes after this wait has begun.
        if (pool->running.load() && job_queue_is_empty(pool->queue))
            pthread_cond_wait(&pool->wakeup, &pool->lock);
        pthread_mutex_unlock(&pool->lock);
    }
    return nullptr;
}

// Stops and joins the first started threads, then releases everything the
// pool holds. Used by shutdown and by a creation that fails half-way.
static void stop_pool(WorkerPool *pool, uint32_t started) {
    pool->running.store(false);
    pthread_mutex_lock(&pool->lock);
    pthread_cond_broadcast(&pool->wakeup);
    pthread_mutex_unlock(&pool->lock);
    for (uint32_t i = 0; i < started; i++) pthread_join(pool->threads[i], nullptr);
    free(pool->threads);
    job_queue_destroy(pool->queue);
    pthread_cond_destroy(&pool->wakeup);
    pthread_mutex_destroy(&pool->lock);
    delete pool;
}

WorkerPool *worker_pool_create(uint32_t thread_count) {
    WorkerPool *pool = new (std::nothrow) WorkerPool{};
    if (!pool) return nullptr;
    // calloc(0) may give nullptr; one spare record keeps a 0-thread pool valid.
    pool->threads = (pthread_t *)calloc(thread_count ? thread_count : 1, sizeof(pthread_t));
    pool->queue = job_queue_create();
    const int lock_ok = pthread_mutex_init(&pool->lock, nullptr) == 0;
    const int cond_ok = pthread_cond_init(&pool->wakeup, nullptr) == 0;
    if (!pool->threads || !pool->queue || !lock_ok || !cond_ok) {
        free(pool->threads);
        job_queue_destroy(pool->queue);
        if (cond_ok) pthread_cond_destroy(&pool->wakeup);
        if (lock_ok) pthread_mutex_destroy(&pool->lock);
        delete pool;
        return nullptr;
    }
    pool->thread_count = thread_count;
    pool->running.store(true);
    for (uint32_t i = 0; i < thread_count; i++) {
        if (pthread_create(&pool->threads[i], nullptr, worker_loop, pool) != 0) {
            stop_pool(pool, i);
            return nullptr;
        }
    }
    return pool;
}

int worker_pool_submit(WorkerPool *pool, JobFunction function, void *argument) {
    if (!pool) return 0;
    Job job = {function, argument};
    const int pushed = job_queue_push(pool->queue, job);
    if (pushed) {
        pthread_mutex_lock(&pool->lock);
        pthread_cond_broadcast(&pool->wakeup);
        pthread_mutex_unlock(&pool->lock);
    }
    return pushed;
}

void worker_pool_shutdown(WorkerPool *pool) {
    if (!pool) return;
    stop_pool(pool, pool->thread_count);
}
