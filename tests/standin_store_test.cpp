// The host's column store.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "standin_host/column_store.h"

namespace {

// Column 0 holds rows of 2 bytes, column 1 rows of 4, each row filled with
// its own number so moves show.
void Fill(KelmStore& s) {
    for (int c = 0; c < s.GetColumnCount(); ++c) {
        unsigned char* p = static_cast<unsigned char*>(s.GetColumnPointer(c));
        const int64_t rb = s.GetRowBytes(c);
        for (int64_t r = 0; r < s.GetRowCount(); ++r) std::memset(p + r * rb, static_cast<int>(r + 1), static_cast<size_t>(rb));
    }
}

// The first byte of every row of a column.
std::vector<int> Rows(KelmStore& s, int column) {
    std::vector<int> out;
    const unsigned char* p = static_cast<const unsigned char*>(s.GetColumnPointer(column));
    const int64_t rb = s.GetRowBytes(column);
    for (int64_t r = 0; p != nullptr && r < s.GetRowCount(); ++r) {
        for (int64_t b = 1; b < rb; ++b) EXPECT_EQ(p[r * rb + b], p[r * rb]) << "row " << r << " is torn";
        out.push_back(p[r * rb]);
    }
    return out;
}

TEST(StandinStore, GrowsKeepingRowsAndZeroingNewOnes) {
    KelmStore s;
    EXPECT_EQ(s.GetColumnPointer(0), nullptr);
    ASSERT_TRUE(s.SetColumnCount(2));
    ASSERT_TRUE(s.SetRowBytes(0, 2));
    ASSERT_TRUE(s.SetRowBytes(1, 4));
    EXPECT_EQ(s.GetColumnPointer(0), nullptr) << "no rows, no room";
    ASSERT_TRUE(s.SetRowCount(3));
    EXPECT_EQ(s.GetColumnBytes(0), 6);
    EXPECT_EQ(s.GetColumnBytes(1), 12);
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{0, 0, 0}));
    Fill(s);
    ASSERT_TRUE(s.SetRowCount(5));
    EXPECT_EQ(Rows(s, 0), (std::vector<int>{1, 2, 3, 0, 0}));
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{1, 2, 3, 0, 0}));
    ASSERT_TRUE(s.SetRowCount(2));
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{1, 2}));
    ASSERT_TRUE(s.SetRowCount(4));
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{1, 2, 0, 0})) << "rows dropped and regrown come back zero";
    // a new row size drops that column's values only
    ASSERT_TRUE(s.SetRowBytes(0, 3));
    EXPECT_EQ(s.GetColumnBytes(0), 12);
    EXPECT_EQ(Rows(s, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{1, 2, 0, 0}));
}

// Fresh large columns are made resident, in huge pages where the system has
// them, while they are filled: what is written at once stays, whether the
// pages came first or the writes, and the store can be changed and dropped
// straight after.
TEST(StandinStore, LargeFreshColumnsKeepWhatIsWrittenWhileTheyAreMadeResident) {
    KelmStore s;
    ASSERT_TRUE(s.SetColumnCount(3));
    for (int c = 0; c < 3; ++c) ASSERT_TRUE(s.SetRowBytes(c, 8 << c));
    // the widest column spans whole huge pages, so that those are asked for too
    const int64_t rows = 300000;
    ASSERT_TRUE(s.SetRowCount(rows));
    for (int c = 0; c < 3; ++c) {
        // from the far end, so that some writes come before their pages are made resident
        unsigned char* p = static_cast<unsigned char*>(s.GetColumnPointer(c));
        for (int64_t b = s.GetColumnBytes(c) - 1; b >= 0; b -= 4093) p[b] = static_cast<unsigned char>(b % 251 + 1);
    }
    s.WaitResident();
    for (int c = 0; c < 3; ++c) {
        const unsigned char* p = static_cast<const unsigned char*>(s.GetColumnPointer(c));
        const int64_t bytes = s.GetColumnBytes(c);
        int64_t wrong = 0;
        for (int64_t b = 0; b < bytes; ++b) {
            const bool written = (bytes - 1 - b) % 4093 == 0;
            wrong += p[b] != (written ? b % 251 + 1 : 0);
        }
        EXPECT_EQ(wrong, 0) << "column " << c;
    }
    ASSERT_TRUE(s.SetRowCount(rows + 1));
    EXPECT_EQ(static_cast<const unsigned char*>(s.GetColumnPointer(2))[(rows + 1) * 32 - 1], 0);
}

// Fresh large columns of one SetRowCount share one block of memory; a column
// that must change size, or leaves, moves out or gives its part back, and
// the others keep every value.
TEST(StandinStore, ColumnsLeavingASharedBlockKeepTheirValuesAndTheOthersTheirs) {
    using Model = std::vector<std::vector<int>>;  // the first byte of each row, per column
    struct Case {
        const char* name;
        bool (*change)(KelmStore&);
        void (*expect)(Model&);
    };
    static const int64_t rows = 20000;  // every column 64 KiB or more, none a whole number of pages
    const Case cases[] = {
        {"grow", [](KelmStore& s) { return s.SetRowCount(rows + 3); },
         [](Model& m) { for (auto& c : m) c.resize(rows + 3, 0); }},
        {"shrink", [](KelmStore& s) { return s.SetRowCount(rows - 7); },
         [](Model& m) { for (auto& c : m) c.resize(rows - 7); }},
        {"insert rows", [](KelmStore& s) { return s.InsertRows(5, 2); },
         [](Model& m) { for (auto& c : m) c.insert(c.begin() + 5, 2, 0); }},
        {"erase rows", [](KelmStore& s) { return s.EraseRows(rows - 300, 100); },
         [](Model& m) { for (auto& c : m) c.erase(c.end() - 300, c.end() - 200); }},
        {"erase a column", [](KelmStore& s) { return s.EraseColumn(1); },
         [](Model& m) { m.erase(m.begin() + 1); }},
        {"new row size", [](KelmStore& s) { return s.SetRowBytes(0, 2); },
         [](Model& m) { m[0].assign(rows, 0); }},
        {"insert a column", [](KelmStore& s) { return s.InsertColumn(1, 8); },
         [](Model& m) { m.insert(m.begin() + 1, std::vector<int>(rows, 0)); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        KelmStore s;
        ASSERT_TRUE(s.SetColumnCount(3));
        const int64_t rowBytes[] = {8, 4, 16};
        for (int c = 0; c < 3; ++c) ASSERT_TRUE(s.SetRowBytes(c, rowBytes[c]));
        ASSERT_TRUE(s.SetRowCount(rows));
#if defined(__linux__)
        // one block, in column order
        const auto* p0 = static_cast<const unsigned char*>(s.GetColumnPointer(0));
        const auto* p1 = static_cast<const unsigned char*>(s.GetColumnPointer(1));
        const auto* p2 = static_cast<const unsigned char*>(s.GetColumnPointer(2));
        ASSERT_TRUE(p0 < p1 && p1 < p2 && p2 - p0 < 300000);
#endif
        Fill(s);
        Model m(3);
        for (auto& c : m)
            for (int64_t r = 0; r < rows; ++r) c.push_back(static_cast<int>((r + 1) & 0xff));
        ASSERT_TRUE(k.change(s));
        k.expect(m);
        ASSERT_EQ(s.GetColumnCount(), static_cast<int>(m.size()));
        for (int c = 0; c < s.GetColumnCount(); ++c) EXPECT_TRUE(Rows(s, c) == m[c]) << "column " << c;
        // what is left of the block, and what moved out, still take writes and go cleanly
        Fill(s);
        for (int c = 0; c < s.GetColumnCount(); ++c) EXPECT_EQ(Rows(s, c).back(), static_cast<int>(s.GetRowCount() & 0xff));
        ASSERT_TRUE(s.EraseColumn(0));
        ASSERT_TRUE(s.SetRowCount(0));
    }
}

TEST(StandinStore, InsertsAndErasesRowsAndColumns) {
    KelmStore s;
    ASSERT_TRUE(s.SetColumnCount(2));
    ASSERT_TRUE(s.SetRowBytes(0, 2));
    ASSERT_TRUE(s.SetRowBytes(1, 4));
    ASSERT_TRUE(s.SetRowCount(4));
    Fill(s);
    ASSERT_TRUE(s.InsertRows(1, 2));
    EXPECT_EQ(Rows(s, 0), (std::vector<int>{1, 0, 0, 2, 3, 4}));
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{1, 0, 0, 2, 3, 4}));
    ASSERT_TRUE(s.InsertRows(6, 1));
    EXPECT_EQ(Rows(s, 0), (std::vector<int>{1, 0, 0, 2, 3, 4, 0}));
    ASSERT_TRUE(s.EraseRows(0, 3));
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{2, 3, 4, 0}));
    EXPECT_FALSE(s.EraseRows(2, 3));
    EXPECT_FALSE(s.InsertRows(5, 1));
    EXPECT_FALSE(s.InsertRows(-1, 1));
    EXPECT_EQ(s.GetRowCount(), 4);

    ASSERT_TRUE(s.InsertColumn(1, 1));
    ASSERT_EQ(s.GetColumnCount(), 3);
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(Rows(s, 2), (std::vector<int>{2, 3, 4, 0}));
    ASSERT_TRUE(s.InsertColumn(3, 0));
    EXPECT_EQ(s.GetColumnPointer(3), nullptr);
    ASSERT_TRUE(s.EraseColumn(0));
    EXPECT_EQ(s.GetColumnCount(), 3);
    EXPECT_EQ(Rows(s, 1), (std::vector<int>{2, 3, 4, 0}));
    EXPECT_FALSE(s.EraseColumn(3));
    EXPECT_EQ(s.GetColumnPointer(-1), nullptr);
    EXPECT_EQ(s.GetColumnPointer(3), nullptr);
    EXPECT_EQ(s.GetColumnBytes(7), 0);
}

TEST(StandinStore, SizesThatOverflowAreRefusedAndChangeNothing) {
    KelmStore s;
    ASSERT_TRUE(s.SetColumnCount(1));
    ASSERT_TRUE(s.SetRowBytes(0, 8));
    ASSERT_TRUE(s.SetRowCount(2));
    Fill(s);
    const int64_t huge = std::numeric_limits<int64_t>::max() / 2 + 1;  // twice it overflows
    EXPECT_FALSE(s.SetRowCount(huge));
    EXPECT_FALSE(s.SetRowBytes(0, huge));
    EXPECT_FALSE(s.InsertRows(1, huge));
    EXPECT_FALSE(s.InsertColumn(1, huge));
    EXPECT_FALSE(s.SetRowCount(-1));
    EXPECT_FALSE(s.SetRowBytes(0, -1));
    EXPECT_FALSE(s.SetColumnCount(-1));
    EXPECT_EQ(s.GetRowCount(), 2);
    EXPECT_EQ(s.GetColumnCount(), 1);
    EXPECT_EQ(Rows(s, 0), (std::vector<int>{1, 2}));
}

}  // namespace
