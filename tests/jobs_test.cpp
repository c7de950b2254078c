// Tests of the job queue and the worker pool: FIFO order, the queue's fields
// through a drain and refill, pools of 0 and more threads, shutdown with
// queued and with running Jobs, and many submitters at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "jobs/jobqueue.h"

namespace {

// Records the order in which Jobs ran; the argument is the Job's number.
std::mutex order_mutex;
// Tests that read this list count its entries from zero, so they need it empty when they start.
std::vector<intptr_t> run_order;

// The number travels in the pointer value itself and is never dereferenced, so no storage has to
// outlive the Job. The lock is needed because workers append while the test thread reads.
int record_job(void *argument) {
    std::lock_guard<std::mutex> lock(order_mutex);
    run_order.push_back((intptr_t)argument);
    return 0;
}

// Returns a copy made under the lock, so a test can poll the size and compare entries while
// workers still append.
std::vector<intptr_t> recorded() {
    std::lock_guard<std::mutex> lock(order_mutex);
    return run_order;
}

// A Job that holds its worker until the test opens the gate.
struct Gate {
    // Set from inside the Job, so once it is true the Job has left the queue and occupies a
    // worker.
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    // Set as the Job's last act; a shutdown that returns while this is still false did not wait
    // for the Job.
    std::atomic<bool> returned{false};
};

// The argument is a Gate owned by the test, which must outlive the Job: the last access to it is
// the store to returned.
int gated_job(void *argument) {
    Gate *gate = (Gate *)argument;
    gate->entered.store(true);
    while (!gate->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate->returned.store(true);
    return 0;
}

// Has no time limit of its own: a flag that is never set keeps the caller here.
void wait_for(const std::atomic<bool> &flag) {
    while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ADD_FAILURE records the failure without leaving the function, so the worker carries on and the
// test still reaches its cleanup.
int never_run(void *) {
    ADD_FAILURE() << "a Job ran that must not";
    return 0;
}

} // namespace

TEST(JobQueue, PopsInPushOrderAndTracksItsFields) {
    JobQueue *queue = job_queue_create();
    ASSERT_NE(queue, nullptr);
    EXPECT_TRUE(job_queue_is_empty(queue));
    EXPECT_EQ(queue->head, nullptr);
    EXPECT_EQ(queue->tail, nullptr);
    EXPECT_EQ(queue->count, 0);
    for (intptr_t i = 0; i < 5; i++) {
        ASSERT_TRUE(job_queue_push(queue, Job{record_job, (void *)i}));
        // The count includes the node just pushed: after the push with i = 2 it is 3.
        EXPECT_EQ(queue->count, i + 1);
        EXPECT_EQ(queue->tail->job.argument, (void *)i);
        EXPECT_EQ(queue->tail->next, nullptr);
    }
    EXPECT_EQ(queue->head->job.argument, (void *)0);
    for (intptr_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        Job job = {};
        ASSERT_TRUE(job_queue_pop(queue, &job));
        EXPECT_EQ(job.function, record_job);
        EXPECT_EQ(job.argument, (void *)i);
        // The pop with i = 0 leaves 4 nodes, the one with i = 4 leaves none.
        EXPECT_EQ(queue->count, 4 - i);
    }
    // Drained: both ends none, and the next push is both head and tail.
    EXPECT_EQ(queue->head, nullptr);
    EXPECT_EQ(queue->tail, nullptr);
    EXPECT_TRUE(job_queue_is_empty(queue));
    Job job = {};
    EXPECT_FALSE(job_queue_pop(queue, &job));
    EXPECT_FALSE(job_queue_pop(queue, nullptr));
    // A drain that left tail on a removed node would show here: the push would link behind that
    // node and head would stay null.
    ASSERT_TRUE(job_queue_push(queue, Job{record_job, (void *)7}));
    EXPECT_NE(queue->head, nullptr);
    EXPECT_EQ(queue->head, queue->tail);
    EXPECT_EQ(queue->count, 1);
    job_queue_destroy(queue);
}

TEST(JobQueue, PopWithoutDestinationRemovesTheFirst) {
    JobQueue *queue = job_queue_create();
    ASSERT_NE(queue, nullptr);
    for (intptr_t i = 1; i <= 3; i++) job_queue_push(queue, Job{record_job, (void *)i});
    EXPECT_TRUE(job_queue_pop(queue, nullptr));
    Job job = {};
    ASSERT_TRUE(job_queue_pop(queue, &job));
    // Of 1, 2, 3 the pop without destination took 1, so this one yields 2 and leaves one node.
    EXPECT_EQ(job.argument, (void *)2);
    EXPECT_EQ(queue->count, 1);
    job_queue_destroy(queue);
}

TEST(JobQueue, DestroyReleasesQueuedNodesUnrun) {
    // The sanitizer build's leak check sees any node left behind.
    JobQueue *queue = job_queue_create();
    ASSERT_NE(queue, nullptr);
    for (int i = 0; i < 100; i++) job_queue_push(queue, Job{never_run, nullptr});
    job_queue_destroy(queue);
    job_queue_destroy(nullptr);
}

TEST(JobsPool, ZeroThreadsQueueJobsAndNeverRunThem) {
    WorkerPool *pool = worker_pool_create(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->thread_count, 0u);
    for (int i = 0; i < 10; i++) EXPECT_TRUE(worker_pool_submit(pool, never_run, nullptr));
    // No thread takes from this queue, so the field can be read directly and must equal the number
    // of submits.
    EXPECT_EQ(pool->queue->count, 10);
    worker_pool_shutdown(pool); // the queued Jobs are dropped unrun
}

TEST(JobsPool, NoPoolTakesNoJob) {
    EXPECT_FALSE(worker_pool_submit(nullptr, never_run, nullptr));
    worker_pool_shutdown(nullptr);
}

// With a single worker the order of recording is the order of taking from the queue; several
// workers could take in order and still record out of order.
TEST(JobsThreads, OneWorkerRunsJobsInSubmitOrder) {
    Watchdog watchdog;
    WorkerPool *pool = worker_pool_create(1);
    ASSERT_NE(pool, nullptr);
    // Hold the worker so that every Job is queued before any runs.
    Gate gate;
    ASSERT_TRUE(worker_pool_submit(pool, gated_job, &gate));
    wait_for(gate.entered);
    for (intptr_t i = 0; i < 50; i++) ASSERT_TRUE(worker_pool_submit(pool, record_job, (void *)i));
    gate.open.store(true);
    while (recorded().size() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Shutdown drops Jobs still queued, so it may only come after all 50 have been recorded.
    worker_pool_shutdown(pool);
    const std::vector<intptr_t> order = recorded();
    ASSERT_EQ(order.size(), 50u);
    for (intptr_t i = 0; i < 50; i++) EXPECT_EQ(order[(size_t)i], i);
}

// Each Job is waited for before the next is submitted, so the numbers come out in order even with
// four workers.
TEST(JobsThreads, SleepingWorkersRunALateJobExactlyOnce) {
    Watchdog watchdog;
    WorkerPool *pool = worker_pool_create(4);
    ASSERT_NE(pool, nullptr);
    // Repeated so that submits meet workers at every point of going to sleep.
    for (intptr_t i = 0; i < 200; i++) {
        // Ten times, at i = 0, 20, up to 180, the pause gives the workers time to go idle; the
        // other submits follow straight on the previous Job.
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(worker_pool_submit(pool, record_job, (void *)i));
        while (recorded().size() < (size_t)i + 1) std::this_thread::yield();
    }
    worker_pool_shutdown(pool);
    const std::vector<intptr_t> order = recorded();
    // Read after shutdown, so a Job run a second time would make the list longer than 200.
    ASSERT_EQ(order.size(), 200u);
    for (intptr_t i = 0; i < 200; i++) EXPECT_EQ(order[(size_t)i], i);
}

TEST(JobsThreads, ShutdownWaitsForARunningJobAndDropsQueuedOnes) {
    Watchdog watchdog;
    struct Case { const char *what; uint32_t threads; int queued; };
    // Jobs are queued only where the single worker is held; with three workers an idle one would
    // take never_run and fail the test.
    const Case cases[] = {{"one worker, nothing queued", 1, 0},
                          {"one worker, Jobs queued behind it", 1, 5},
                          {"three workers, one busy", 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WorkerPool *pool = worker_pool_create(c.threads);
        ASSERT_NE(pool, nullptr);
        Gate gate;
        ASSERT_TRUE(worker_pool_submit(pool, gated_job, &gate));
        wait_for(gate.entered);
        for (int i = 0; i < c.queued; i++) ASSERT_TRUE(worker_pool_submit(pool, never_run, nullptr));
        std::atomic<bool> shut{false};
        // A plain bool is enough: the stopper writes it before it ends, and it is read only after
        // the join.
        bool returned_first = false;
        std::thread stopper([&] {
            worker_pool_shutdown(pool);
            returned_first = gate.returned.load();
            shut.store(true);
        });
        // The pool lives until its held worker ends, so running can be watched
        // until shutdown has begun; it cannot end while the Job is held.
        while (pool->running.load()) std::this_thread::yield();
        // Gives a shutdown that does not wait for the Job time to return and set shut, which the
        // next check would catch.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(shut.load());
        // Must come before the join: the stopper is inside shutdown, which waits for the held Job.
        gate.open.store(true);
        stopper.join();
        EXPECT_TRUE(shut.load());
        EXPECT_TRUE(returned_first);
    }
}

TEST(JobsThreads, ManySubmittersEveryJobRunsExactlyOnce) {
    Watchdog watchdog;
    constexpr int SUBMITTERS = 4;
    constexpr int PER_SUBMITTER = 1500;
    constexpr int TOTAL = SUBMITTERS * PER_SUBMITTER;
    // Static, so that the lambda below can use it without a capture; only a lambda without
    // captures converts to a plain function pointer.
    static std::atomic<int> runs[TOTAL];
    // Statics keep their values when the test is repeated in one process, so both counters are
    // reset first.
    for (std::atomic<int> &r : runs) r.store(0);
    static std::atomic<int> done{0};
    done.store(0);
    WorkerPool *pool = worker_pool_create(3);
    ASSERT_NE(pool, nullptr);
    auto job = [](void *argument) -> int {
        runs[(intptr_t)argument].fetch_add(1);
        done.fetch_add(1);
        return 0;
    };
    std::vector<std::thread> submitters;
    std::atomic<int> refused{0};
    for (int s = 0; s < SUBMITTERS; s++)
        submitters.emplace_back([&, s] {
            // Each submitter has its own range of numbers: s = 2 with i = 10 gives 3010, and
            // together they cover 0 to 5999 once.
            for (int i = 0; i < PER_SUBMITTER; i++)
                if (!worker_pool_submit(pool, job, (void *)(intptr_t)(s * PER_SUBMITTER + i))) refused.fetch_add(1);
        });
    for (std::thread &t : submitters) t.join();
    EXPECT_EQ(refused.load(), 0);
    while (done.load() < TOTAL) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker_pool_shutdown(pool);
    // Checked per Job, because a lost Job and one run twice would cancel out in the total.
    for (int i = 0; i < TOTAL; i++) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_EQ(done.load(), TOTAL);
}
