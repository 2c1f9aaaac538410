// Opens, closes and refusals on several threads at once, as the Python
// package makes them: each thread sees its own errors, and a lookup of the
// open files by name never meets one another thread is closing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "entry/entry_points.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"
#include "support/host_fixture.h"

using gbntest::GbnBuilder;

namespace {

class RobustThreads : public gbntest::CleanHostTest {
protected:
    void TearDown() override {
        QXHost_SetErrorDisplay(nullptr, nullptr);
        CleanHostTest::TearDown();
    }
};

thread_local std::vector<std::pair<int, std::string>>* t_shown = nullptr;

void Record(int code, const char* text, void*) {
    if (t_shown != nullptr) t_shown->emplace_back(code, text);
}

std::string Good(const gbntest::TempDir& dir, int t) {
    GbnBuilder b;
    b.Header().Def("MAG", 5);
    b.Line(10 + t, 0, 0, 1, 2020, 1, 1).Block(0, 5, 0.0, 1.0, std::vector<double>{1.5, 2.5}).End();
    return dir.Write("good" + std::to_string(t) + ".gbn", b.bytes());
}

}  // namespace

TEST_F(RobustThreads, EachThreadIsShownItsOwnErrors) {
    const int threads = 4, rounds = 60;
    // two kinds of bad file, each refused with its own code and text
    GbnBuilder attributeFirst;
    attributeFirst.Header().Attr("LABEL", "x").Def("A", 3);
    const std::string bad[2] = {dir.Write("attr.gbn", attributeFirst.bytes()),
                                dir.Write("sig.gbn", gbntest::Bytes(64, 'x'))};
    const int code[2] = {QXERR_ATTRIBUTE_FIRST, QXERR_NOT_GBN};
    const char* words[2] = {"before any channel definition", "does not begin with"};
    QXHost_SetErrorDisplay(&Record, nullptr);
    std::vector<int> wrong(threads, 0), shown(threads, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            std::vector<std::pair<int, std::string>> mine;
            t_shown = &mine;
            const int kind = t % 2;
            for (int r = 0; r < rounds; ++r) {
                void* h = nullptr;
                if (OpenGDB(&h, bad[kind].c_str(), 0) == 1) ++wrong[t];
            }
            t_shown = nullptr;
            shown[t] = static_cast<int>(mine.size());
            for (const auto& m : mine) {
                // the code's own message, or the reader's text of where
                if (m.first != code[kind] && m.first != 0) ++wrong[t];
                if (m.first == 0 && m.second.find(words[kind]) == std::string::npos) ++wrong[t];
            }
        });
    for (std::thread& t : running) t.join();
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
    for (int t = 0; t < threads; ++t) EXPECT_GE(shown[t], rounds) << "thread " << t;
}

TEST_F(RobustThreads, OpensAndClosesOfOtherFilesMeanwhile) {
    const int threads = 4, rounds = 60;
    std::vector<std::string> paths;
    for (int t = 0; t < threads; ++t) paths.push_back(Good(dir, t));
    std::vector<int> failed(threads, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                void* h = nullptr;
                // the open looks every registered file up by name while
                // the other threads register and release theirs
                if (OpenGDB(&h, paths[static_cast<size_t>(t)].c_str(), 0) != 1) {
                    ++failed[t];
                    continue;
                }
                if (GetGDBHandle(paths[static_cast<size_t>(t)].c_str()) == nullptr) ++failed[t];
                if (!CloseGDB(&h)) ++failed[t];
            }
        });
    for (std::thread& t : running) t.join();
    EXPECT_EQ(failed, std::vector<int>(threads, 0));
}
