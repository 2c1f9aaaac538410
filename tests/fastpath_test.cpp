// The short cuts that make open and save fast give the same results as the
// plain way: line and flight indexes of many entries, and files saved and
// opened again.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"
#include "support/gbn_builder.h"
#include "support/opened.h"

using gbntest::Bytes;
using gbntest::GbnBuilder;
using gbntest::TempDir;

namespace {

using gbntest::Opened;

// 1000 lines over 300 flights: each flight opened once in order, then
// visited again out of order once the index holds all of them.
TEST(FastPathTest, LinesAndFlightsOfALongSurveyAreIndexedAsBySearch) {
    TempDir dir;
    const int lines = 1000, flights = 300;
    struct Flight {
        int start, end, date;
    };
    std::map<int, Flight> want;
    std::vector<int> order;  // flights in the order they first appear
    GbnBuilder b;
    b.Header().Def("A", 0);
    for (int l = 0; l < lines; ++l) {
        const int flight = l < flights ? l + 1 : (l * 7) % flights + 1;
        const int month = 1 + l % 12, day = 1 + l % 28;
        const int start = (l * 37) % 2000;
        b.Line(l + 1, 0, 0, flight, 2020, month, day);
        b.Block(0, 0, start, 1.0, std::vector<int8_t>{1, 2, 3});
        auto it = want.find(flight);
        if (it == want.end()) {
            want[flight] = {start, start + 2, 20200000 + month * 100 + day};
            order.push_back(flight);
        } else {
            if (start < it->second.start) it->second.start = start;
            if (start + 2 > it->second.end) it->second.end = start + 2;
        }
    }
    b.End();
    Opened o(dir.Write("long.gbn", b.bytes()));
    ASSERT_TRUE(o.ok) << QXHost_LastErrorText();
    CGBNFile* f = o.file();

    int capacity = 256;
    while (capacity <= lines) capacity += 64;
    ASSERT_EQ(f->LineCount, lines);
    EXPECT_EQ(f->LineCapacity, capacity);
    for (int l = 0; l < lines; ++l) {
        ASSERT_EQ(f->LineEntries[l]->LineNo, GetIntLineNo(l + 1, 0, 0)) << "line " << l;
        EXPECT_EQ(f->LineEntries[l]->StartRow, 3 * l);
    }
    EXPECT_EQ(f->RowTotal, 3 * lines);

    ASSERT_EQ(f->FlightCount, flights);
    EXPECT_EQ(f->FlightCapacity, 384);
    for (int i = 0; i < flights; ++i) {
        const _FlightIndex& got = *f->Flights[i];
        ASSERT_EQ(got.Flight, order[static_cast<size_t>(i)]);
        const Flight& w = want[got.Flight];
        EXPECT_EQ(got.StartFid, w.start) << "flight " << got.Flight;
        EXPECT_EQ(got.EndFid, w.end) << "flight " << got.Flight;
        EXPECT_EQ(got.Date, w.date) << "flight " << got.Flight;
    }
    EXPECT_EQ(f->CurFlight->Flight, ((lines - 1) * 7) % flights + 1);
}

// Writes of every size the buffer treats apart (within it, across its
// growth, across 64 KiB boundaries, past its room) and seeks back and past
// the end, against a model of the file.
TEST(FastPathTest, WritesOfEverySizeLandWhereTheyBelong) {
    TempDir dir;
    const std::string path = dir.Path("out.bin");
    QXFILE f = nullptr;
    ASSERT_TRUE(QX_NewFile(&f, path.c_str(), 514));
    const uint32_t sizes[] = {1, 29, 700, 4096, 40000, 65535, 65536, 65537, 200000, 1048575, 1048576, 1300000, 3000001};
    Bytes model;
    Bytes chunk;
    uint32_t x = 7;
    auto next = [&]() { return x = x * 1103515245u + 12345u; };
    int64_t pos = 0;
    for (int k = 0; k < 80; ++k) {
        if (k % 37 == 36) {
            // back into what was written, or past the end
            pos = k % 2 ? static_cast<int64_t>(next() % model.size()) : static_cast<int64_t>(model.size()) + 1000;
            ASSERT_TRUE(QX_Seek(f, static_cast<uint32_t>(pos), 0, 0));
        }
        const uint32_t n = sizes[next() % (sizeof sizes / sizeof sizes[0])];
        chunk.resize(n);
        for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<unsigned char>(k * 31 + i * 7 + (i >> 9));
        ASSERT_EQ(QX_Write(f, chunk.data(), n), static_cast<int>(n)) << "write " << k;
        if (model.size() < static_cast<size_t>(pos) + n) model.resize(static_cast<size_t>(pos) + n, 0);
        std::copy(chunk.begin(), chunk.end(), model.begin() + pos);
        pos += n;
    }
    ASSERT_TRUE(QX_CloseFile(f));
    const Bytes got = gbntest::ReadFileBytes(path);
    ASSERT_EQ(got.size(), model.size());
    size_t first = 0;
    while (first < got.size() && got[first] == model[first]) ++first;
    EXPECT_EQ(first, got.size()) << "the file differs from byte " << first;
}

}  // namespace
