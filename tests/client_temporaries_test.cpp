// The list of temporaries a signal's handler removes: a process killed
// while it makes them leaves none behind.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/save_file.h"
#include "support/gbn_builder.h"

namespace {

using gbntest::Entries;

extern "C" void RemoveAndExit(int) {
    gbnclient::RemoveTemporaries();
    _exit(3);
}

std::string g_output;

// Makes and removes temporaries until killed. Refused once the handler on
// another thread has begun, it waits for the handler to end the process.
[[noreturn]] void ReserveForever(bool otherThread) {
    for (;;) {
        std::string reserved;
        if (gbnclient::Error e = gbnclient::ReserveBeside(g_output, reserved)) {
            if (!otherThread || e.text != "cannot be written: the program is stopping") _exit(4);
            for (;;) pause();
        }
        gbnclient::RemoveQuietly(reserved);
    }
}

extern "C" void* ReserveOnThread(void*) { ReserveForever(true); }

// On the thread that makes the files, and on another while that one makes
// them: the signal then goes to the thread that does not hold it, and the
// maker must neither outlive the removal with a file nor be waited for.
TEST(ClientTemporaries, ASignalWhileTheyAreMadeLeavesNone) {
    for (bool otherThread : {false, true}) {
        gbntest::TempDir dir;
        g_output = dir.Path("out.gbn");
        for (int round = 0; round < 40; ++round) {
            // held over the fork, so the signal cannot come before the handler
            sigset_t term, before;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &term, &before);
            const pid_t pid = fork();
            if (pid == 0) {
                struct sigaction act {};
                act.sa_handler = RemoveAndExit;
                sigemptyset(&act.sa_mask);
                sigaction(SIGTERM, &act, nullptr);
                pthread_sigmask(SIG_SETMASK, &before, nullptr);
                if (!otherThread) ReserveForever(false);
                pthread_t worker;
                if (pthread_create(&worker, nullptr, ReserveOnThread, nullptr) != 0) _exit(5);
                for (;;) pause();
            }
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            ASSERT_GT(pid, 0);
            const timespec wait{0, 200000L + 100000L * (round % 20)};
            nanosleep(&wait, nullptr);
            kill(pid, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
                << (otherThread ? "other thread" : "same thread") << ", round " << round << ": status " << status;
            const std::vector<std::string> left = Entries(dir.dir());
            ASSERT_TRUE(left.empty()) << (otherThread ? "other thread" : "same thread") << ", round " << round
                                      << ": " << left.front() << " was left";
        }
    }
}

// An output whose name nearly fills the file system's 255 bytes still gets a
// temporary beside it, in its own folder, and the rename puts it in place.
TEST(ClientTemporaries, ALongOutputNameStillHasATemporary) {
    gbntest::TempDir dir;
    for (size_t length : {size_t(1), size_t(200), size_t(234), size_t(255)}) {
        const std::string output = dir.Path(std::string(length, 'n'));
        std::string reserved;
        ASSERT_FALSE(gbnclient::ReserveBeside(output, reserved)) << length;
        EXPECT_EQ(reserved.compare(0, dir.dir().size() + 1, dir.dir() + "/"), 0) << reserved;
        EXPECT_LE(reserved.size() - dir.dir().size() - 1, 255u) << length;
        ASSERT_FALSE(gbnclient::ReplaceWith(reserved, output)) << length;
        EXPECT_EQ(Entries(dir.dir()), std::vector<std::string>{std::string(length, 'n')});
        std::remove(output.c_str());
    }
}

}  // namespace

#endif
