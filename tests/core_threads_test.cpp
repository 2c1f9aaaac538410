// The core's way of running work on threads: how many, pieces shared out
// with the first failure kept, things made ahead, a count waited on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gbn/core/file.h"
#include "gbn/core/threads.h"

#if defined(__linux__)
#include <sched.h>
#endif

using namespace gbn::core;

TEST(CoreThreads, ThreadsForCountsCoresCapAndWork) {
    struct Case {
        int64_t work, perThread;
        int cap, cores, want;
    };
    const Case cases[] = {
        {100, 10, 4, 15, 4},   // the cap
        {100, 10, 16, 15, 10}, // the work
        {100, 10, 16, 3, 3},   // the cores
        {5, 10, 4, 15, 1},     // less than one unit still gets the caller
        {0, 0, 4, 15, 4},      // no measure of work
        {100, 10, 0, 15, 1},   // a cap of none is the caller alone
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThreadsFor(c.work, c.perThread, c.cap, c.cores), c.want)
            << c.work << "/" << c.perThread << " cap " << c.cap << " cores " << c.cores;
    EXPECT_GE(UsableCores(), 1);
    EXPECT_LE(ThreadsFor(0, 0, 1000), UsableCores());
}

#if defined(__linux__)
// what `taskset -c 0` does to a process, done to one thread
TEST(CoreThreads, UsableCoresFollowTheAffinityMask) {
    int seen = 0, seenTwo = 0, walkers = 0;
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        seen = UsableCores();
        seenTwo = ThreadsFor(1 << 30, 1, 8);
        walkers = DefaultWalkers();  // the index of a large file is then walked from the start alone
    });
    t.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(seenTwo, 1);
    EXPECT_EQ(walkers, 1);
}
#endif

TEST(CoreThreads, RunPiecesKeepsTheFirstFailureAsARunInOrderFindsIt) {
    for (int threads : {1, 2, 5, 16}) {
        for (int64_t failAt : {int64_t(-1), int64_t(0), int64_t(37), int64_t(199)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, failing at " + std::to_string(failAt));
            const int64_t count = 200;
            std::vector<std::atomic<int>> ran(count);
            // a later piece failing too does not hide the first
            const int64_t result = RunPieces(threads, count, [&](int64_t i, int) {
                ran[static_cast<size_t>(i)].fetch_add(1);
                return !(i == failAt || (failAt >= 0 && i == failAt + 3));
            });
            EXPECT_EQ(result, failAt);
            const int64_t upTo = failAt < 0 ? count : failAt + 1;
            for (int64_t i = 0; i < upTo; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)].load(), 1) << "piece " << i;
            for (int64_t i = upTo; i < count; ++i) EXPECT_LE(ran[static_cast<size_t>(i)].load(), 1) << "piece " << i;
        }
    }
    EXPECT_EQ(RunPieces(4, 0, [](int64_t, int) { return false; }), -1);
}

TEST(CoreThreads, RunPiecesTakesAThrowAsAFailureAndTellsLongPieces) {
    EXPECT_EQ(RunPieces(3, 50, [](int64_t i, int) -> bool {
                  if (i == 9) throw std::runtime_error("no");
                  return true;
              }),
              9);
    // a long piece above a failed one sees it and stops; the failing one
    // waits for it to start, so that the two run at once
    std::atomic<int64_t> lowest{0};
    std::atomic<bool> started{false}, stoppedEarly{false};
    const int64_t result = RunPieces(
        2, 2,
        [&](int64_t i, int) {
            if (i == 0) {
                for (int k = 0; k < 2000 && !started.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return false;
            }
            started = true;
            while (lowest.load() == INT64_MAX) std::this_thread::yield();
            stoppedEarly = lowest.load() == 0;
            return true;
        },
        &lowest);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(started.load());
    EXPECT_TRUE(stoppedEarly.load());
}

TEST(CoreThreads, RunPiecesSaysWhichThreadAndLeavesOutThoseNotReady) {
    const int threads = 4;
    const int64_t count = 300;
    std::vector<std::atomic<int>> ran(count);
    std::vector<std::atomic<int>> byWorker(threads);
    std::atomic<int> asked{0};
    const int64_t result = RunPieces(
        threads, count,
        [&](int64_t i, int worker) {
            ran[static_cast<size_t>(i)].fetch_add(1);
            byWorker[static_cast<size_t>(worker)].fetch_add(1);
            return worker >= 0 && worker < threads;
        },
        nullptr,
        [&](int worker) {
            asked.fetch_add(1);
            return worker != 2;  // thread 2 cannot have its handle
        });
    EXPECT_EQ(result, -1);
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)].load(), 1) << "piece " << i;
    EXPECT_EQ(byWorker[2].load(), 0);
    EXPECT_EQ(asked.load(), threads - 1);  // not asked of the caller's thread
    int total = 0;
    for (const auto& n : byWorker) total += n.load();
    EXPECT_EQ(total, count);
    // none ready: the caller does it all
    std::atomic<int> mine{0};
    EXPECT_EQ(RunPieces(
                  3, 20, [&](int64_t, int worker) { return worker == 0 && ++mine > 0; }, nullptr, [](int) { return false; }),
              -1);
    EXPECT_EQ(mine.load(), 20);
}

TEST(CoreThreads, MakeAheadGivesWhatWasMadeAndStopsWhereMakingFails) {
    std::atomic<int> made{0};
    {
        MakeAhead<std::unique_ptr<int>> ahead(2, [&]() -> std::unique_ptr<int> {
            const int n = made.fetch_add(1);
            return n < 5 ? std::unique_ptr<int>(new int(n)) : nullptr;
        });
        EXPECT_FALSE(ahead.Take());  // not started: the user makes its own
        ahead.Start();
        std::vector<int> got;
        while (got.size() < 5) {
            if (std::unique_ptr<int> p = ahead.Take()) got.push_back(*p);
            std::this_thread::yield();
        }
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
        for (int k = 0; k < 2000 && made.load() < 6; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(ahead.Take());
    }
    EXPECT_EQ(made.load(), 6);  // the sixth said no, and the maker ended there
    {
        // never more than `ahead` made, and its end stops a maker that waits
        std::atomic<int> count{0};
        MakeAhead<std::unique_ptr<int>> ahead(3, [&]() { return std::unique_ptr<int>(new int(count.fetch_add(1))); });
        ahead.Start();
        for (int k = 0; k < 200 && count.load() < 3; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(count.load(), 3);
    }
}

TEST(CoreThreads, ProgressWakesAWaiterWithoutPolling) {
    Progress p;
    int64_t seen = -1;
    std::thread waiter([&] { seen = p.WaitPast(9); });
    for (int k = 0; k < 10; ++k) p.Add(1);
    waiter.join();
    EXPECT_GE(seen, 10);
    std::thread finished([&] { seen = p.WaitPast(100); });
    p.Finish();
    finished.join();
    EXPECT_EQ(seen, 10);
    EXPECT_TRUE(p.finished());
}

TEST(CoreThreads, ATaskIsJoinedAndCancelledByItsEnd) {
    std::atomic<bool> sawCancel{false};
    {
        Task t;
        ASSERT_TRUE(t.Start([&] {
            while (!t.cancelled()) std::this_thread::yield();
            sawCancel = true;
        }));
        EXPECT_FALSE(t.Start([] {}));  // one job a task
    }
    EXPECT_TRUE(sawCancel.load());
}
