// Every forwarding entry point, generated from the interface table: each one
// reaches its own operation on the file registered under the handle, with
// its arguments and its result untouched, and an unknown handle reaches
// nothing.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "entry/entry_points.h"
#include "host/orvane.h"
#include "standin_host/standin.h"
#include "support/recording_data_file.h"

using gbntest::RecordedArg;
using gbntest::RecordingDataFile;
using gbntest::RegisteredRecorder;

namespace {

// Three sample sets: line numbers above 4294967295, far below zero, and just
// below zero, with the other integers varied alongside.
constexpr int kSets = 3;
constexpr int kSlots = 8;
constexpr int kSlotBytes = 64;

// Pointers handed to the entries point here; each slot holds a text, so an
// operation that reads a name reads a real one.
alignas(16) char g_slots[kSets][kSlots][kSlotBytes];

void FillSlots() {
    for (int s = 0; s < kSets; ++s)
        for (int k = 0; k < kSlots; ++k) std::snprintf(g_slots[s][k], kSlotBytes, "set%d-arg%d", s, k);
}

template <class T>
T Sample(int set, size_t pos) {
    const auto k = static_cast<int64_t>(pos);
    if constexpr (std::is_pointer<T>::value) {
        return static_cast<T>(static_cast<void*>(g_slots[set][pos]));
    } else if constexpr (sizeof(T) == 8) {
        const int64_t v[kSets] = {int64_t{0x100000005} + k, int64_t{-5000000000} - k, -1 - k};
        return static_cast<T>(v[set]);
    } else if constexpr (sizeof(T) == 4) {
        const int64_t v[kSets] = {100000 + k, -200000 - k, INT32_MAX - k};
        return static_cast<T>(v[set]);
    } else if constexpr (sizeof(T) == 2) {
        const int64_t v[kSets] = {300 + k, -400 - k, SHRT_MIN + k};
        return static_cast<T>(v[set]);
    } else {
        return static_cast<T>(set * 16 + k + 1);
    }
}

// Calls an entry with the handle and one sample set built from its own
// parameter types, and tells what it passed.
template <class F>
struct EntryCall;
template <class R, class... A>
struct EntryCall<R(GBN_CALL*)(void*, A...)> {
    template <R(GBN_CALL* entry)(void*, A...)>
    static int64_t Run(void* h, int set, std::vector<RecordedArg>* passed) {
        return Expand<entry>(h, set, passed, std::index_sequence_for<A...>{});
    }
    template <R(GBN_CALL* entry)(void*, A...), size_t... I>
    static int64_t Expand(void* h, [[maybe_unused]] int set, std::vector<RecordedArg>* passed,
                          std::index_sequence<I...>) {
        std::tuple<A...> args{Sample<A>(set, I)...};
        *passed = {gbntest::EncodeArg<A>(std::get<I>(args))...};
        return static_cast<int64_t>(entry(h, std::get<I>(args)...));
    }
};

using RunFn = int64_t (*)(void*, int, std::vector<RecordedArg>*);

struct ForwardRow {
    const char* entry;
    bool boolResult;
    RunFn run;
};

#define ROW_OF_OWN(ret, Entry)
#define ROW_OF_FILTER(ret, Entry)
#define ROW_OF_FWD(ret, Entry) \
    ForwardRow{#Entry, std::is_same<ret, bool>::value, &EntryCall<decltype(&::Entry)>::Run<&::Entry>},
#define ROW_OF_FWD_TRUE ROW_OF_FWD
#define ROW(kind, ret, Entry, params, bytes, unknown, call) ROW_OF_##kind(ret, Entry)
const ForwardRow kForwardRows[] = {GBN_ENTRY_POINTS(ROW)};
#undef ROW

struct FilterRow {
    const char* entry;
    RunFn run;
};
#define FILTER_OF_OWN(Entry)
#define FILTER_OF_FWD(Entry)
#define FILTER_OF_FWD_TRUE(Entry)
#define FILTER_OF_FILTER(Entry) FilterRow{#Entry, &EntryCall<decltype(&::Entry)>::Run<&::Entry>},
#define FILTER_ROW(kind, ret, Entry, params, bytes, unknown, call) FILTER_OF_##kind(Entry)
const FilterRow kFilterRows[] = {GBN_ENTRY_POINTS(FILTER_ROW)};
#undef FILTER_ROW

// The operation each entry must reach: its own name, but for three.
std::string OperationOf(const std::string& entry) {
    static const std::map<std::string, std::string> renamed = {
        {"GetGDBFileName", "GetFileName"},
        {"GetGDBMaxHit", "GetFieldMaxHit"},
        {"GetGDBMaxChannel", "GetFieldMaxChannel"},
    };
    const auto it = renamed.find(entry);
    return it == renamed.end() ? entry : it->second;
}

bool AnswersTrueWhateverHappens(const std::string& entry) {
    return entry == "SendGDBMessageOn" || entry == "SendGDBMessageOff";
}

// Which entry argument lands in each filter position (line, group, line
// type, area); -1 where the entry must pass null.
std::array<int, 4> FilterPositions(const std::string& entry) {
    if (entry == "SetLineFilter") return {0, -1, -1, -1};
    if (entry == "SetGroupFilter") return {-1, 0, -1, -1};
    if (entry == "SetLineTypeFilter") return {-1, -1, 0, -1};
    if (entry == "SetAreaFilter") return {-1, -1, -1, 0};
    if (entry == "SetLineFilter2") return {0, 1, 2, 3};
    ADD_FAILURE() << entry << " is not a filter entry this test knows";
    return {-1, -1, -1, -1};
}

class EntryForwarding : public ::testing::Test {
protected:
    void SetUp() override { FillSlots(); }
};

TEST_F(EntryForwarding, EachEntryReachesItsOperationWithArgumentsAndResultUnchanged) {
    RegisteredRecorder rec;
    ASSERT_TRUE(rec.registered());
    RecordingDataFile& file = rec.file();
    // results that a lost or invented value cannot imitate
    const int64_t intResults[kSets] = {7, -5, INT32_MIN};
    const int64_t boolResults[kSets] = {1, 0, 1};

    for (const ForwardRow& row : kForwardRows) {
        SCOPED_TRACE(row.entry);
        const std::string op = OperationOf(row.entry);
        for (int set = 0; set < kSets; ++set) {
            SCOPED_TRACE("sample set " + std::to_string(set));
            const int64_t answer = row.boolResult ? boolResults[set] : intResults[set];
            file.SetResult(op, answer);
            file.ClearCalls();

            std::vector<RecordedArg> passed;
            const int64_t got = row.run(rec.handle(), set, &passed);

            if (file.calls().size() != 1) {
                ADD_FAILURE() << file.calls().size() << " operations called";
                continue;
            }
            EXPECT_EQ(file.calls()[0].op, op);
            EXPECT_EQ(file.calls()[0].args, passed);
            EXPECT_EQ(got, AnswersTrueWhateverHappens(row.entry) ? 1 : answer);
        }
    }
}

TEST_F(EntryForwarding, FilterEntriesSetTheirOwnPositionAndNullTheRest) {
    for (const FilterRow& row : kFilterRows) {
        SCOPED_TRACE(row.entry);
        // a fresh file each time, so no earlier filter is left standing
        RegisteredRecorder rec;
        ASSERT_TRUE(rec.registered());

        std::vector<RecordedArg> passed;
        const int64_t got = row.run(rec.handle(), 0, &passed);

        const std::array<int, 4> positions = FilterPositions(row.entry);
        char* expected[4] = {};
        for (int i = 0; i < 4; ++i) {
            if (positions[i] < 0) continue;
            ASSERT_LT(static_cast<size_t>(positions[i]), passed.size());
            expected[i] = reinterpret_cast<char*>(static_cast<uintptr_t>(passed[positions[i]].bits));
        }
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("filter position " + std::to_string(i));
            EXPECT_STREQ(QXHost_LineFilterText(&rec.file(), i), expected[i]);
        }
        // the filter setter is not one of the virtual operations
        EXPECT_TRUE(rec.file().calls().empty());

        // and its result comes back as the host's own call gives it
        RecordingDataFile* same = new RecordingDataFile;
        EXPECT_EQ(got, same->SetLineFilter2(expected[0], expected[1], expected[2], expected[3]));
        same->Release();
    }
}

TEST_F(EntryForwarding, UnknownOrNullHandleGivesFalseOrZeroAndCallsNothing) {
    RegisteredRecorder rec;
    ASSERT_TRUE(rec.registered());
    // were a call to reach the registered file, its answer would show
    for (const ForwardRow& row : kForwardRows) rec.file().SetResult(OperationOf(row.entry), row.boolResult ? 1 : 7);
    const int registered = QXHost_RegisteredCount();
    const int errors = QXHost_ErrorCount();

    void* const handles[] = {QXHost_NewDataFileHandle(), nullptr};
    for (void* h : handles) {
        SCOPED_TRACE(h == nullptr ? "null handle" : "unknown handle");
        for (const ForwardRow& row : kForwardRows) {
            std::vector<RecordedArg> passed;
            EXPECT_EQ(row.run(h, 0, &passed), 0) << row.entry;
        }
        for (const FilterRow& row : kFilterRows) {
            std::vector<RecordedArg> passed;
            EXPECT_EQ(row.run(h, 0, &passed), 0) << row.entry;
        }
    }
    EXPECT_TRUE(rec.file().calls().empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(QXHost_LineFilterText(&rec.file(), i), nullptr);
    EXPECT_EQ(QXHost_RegisteredCount(), registered);
    EXPECT_EQ(QXHost_ErrorCount(), errors);
}

}  // namespace
