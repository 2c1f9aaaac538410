// The short cuts that make open and save fast give the same results as the
// plain way: line and flight indexes of many entries, and files saved and
// opened again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"
#include "standin_host/column_store.h"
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

    ASSERT_EQ(f->LineCount, lines);
    // 256 slots, 64 more at the 256th, 320th, ..., 960th line
    EXPECT_EQ(f->LineCapacity, 1024);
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
    struct Restore {
        bool on;
        ~Restore() { QXHost_SetWriteBehind(on); }
    } restore{QXHost_WriteBehind()};
    for (const bool behind : {true, false}) {
        SCOPED_TRACE(behind ? "written behind" : "written on the caller's time");
        QXHost_SetWriteBehind(behind);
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
}

// ---- value reads: the save's common case against the plain lookup ----

const int16_t kTypes[] = {HT_INT8, HT_UINT8, HT_INT16, HT_UINT16, HT_INT32,
                          HT_UINT32, HT_INT64, HT_UINT64, HT_FLOAT32, HT_FLOAT64};

int WidthOf(int type) {
    switch (type) {
    case HT_INT8: case HT_UINT8: return 1;
    case HT_INT16: case HT_UINT16: return 2;
    case HT_INT32: case HT_UINT32: case HT_FLOAT32: return 4;
    default: return 8;
    }
}

// `v` as a value of `type`, little-endian, at `p`.
template <class T>
void PutAs(unsigned char* p, int v) {
    const T t = static_cast<T>(v);
    std::memcpy(p, &t, sizeof t);
}
void Put(unsigned char* p, int type, int v) {
    switch (type) {
    case HT_INT8: PutAs<int8_t>(p, v); break;
    case HT_UINT8: PutAs<uint8_t>(p, v); break;
    case HT_INT16: PutAs<int16_t>(p, v); break;
    case HT_UINT16: PutAs<uint16_t>(p, v); break;
    case HT_INT32: PutAs<int32_t>(p, v); break;
    case HT_UINT32: PutAs<uint32_t>(p, v); break;
    case HT_INT64: PutAs<int64_t>(p, v); break;
    case HT_UINT64: PutAs<uint64_t>(p, v); break;
    case HT_FLOAT32: PutAs<float>(p, v); break;
    default: PutAs<double>(p, v); break;
    }
}

// A field of every host type, each as one value per fid and as 2 hits of 3
// channels; lines of 1, 3, 8, 40, 5 and 11 fids, so that a read is a few
// bytes or several hundred. Value k of row r of field m is (13m + 7r + 3k)
// mod 120, which every type holds exactly, put straight into the column
// store where the layout of the host's store says it lies.
class ValueReads : public ::testing::Test {
protected:
    static const int kLines = 6;
    const int fids[kLines] = {1, 3, 8, 40, 5, 11};

    static int Value(int m, int row, int k) { return (13 * m + 7 * row + 3 * k) % 120; }

    void SetUp() override {
        f = QXHost_CreateMemoryDataFile("values.mem");
        ASSERT_NE(f, nullptr);
        for (int16_t type : kTypes) {
            for (int shape = 0; shape < 2; ++shape) {
                _FieldAttribute a{};
                std::snprintf(a.Name, sizeof a.Name, "T%d%s", type, shape ? "x6" : "");
                a.DataType = type;
                a.TypeBytes = static_cast<int16_t>(WidthOf(type));
                a.HitsPerFid = shape ? 2 : 1;
                a.Channels = shape ? 3 : 1;
                ASSERT_EQ(f->SetFieldAttribute(a), 1) << a.Name;
                fields.push_back(a);
            }
        }
        for (int l = 0; l < kLines; ++l) {
            _LineIndex index{};
            index.StartFid = 1000 * l + 17;
            index.EndFid = index.StartFid + fids[l] - 1;
            index.Flight = 1;
            ASSERT_TRUE(f->WLineInd(l + 1, index, 0));
        }
        KelmStore* store = StoreOf(f->ColumnStore);
        for (size_t m = 0; m < fields.size(); ++m) {
            const _FieldAttribute& a = fields[m];
            const int perRow = a.HitsPerFid * a.Channels;
            unsigned char* column = static_cast<unsigned char*>(store->GetColumnPointer(static_cast<int>(m)));
            ASSERT_NE(column, nullptr);
            for (int row = 0; row < f->RowTotal; ++row)
                for (int k = 0; k < perRow; ++k)
                    Put(column + (static_cast<size_t>(row) * perRow + k) * a.TypeBytes, a.DataType,
                        Value(static_cast<int>(m), row, k));
        }
    }
    void TearDown() override {
        if (f != nullptr) f->Release();
    }

    // Reads field m over fids [from, to] of the current line, asked as
    // `type`, and compares every value with the reference.
    void ReadAndCompare(size_t m, int type, const _LineIndex& line, int from, int to) {
        _FieldAttribute asked = fields[m];
        asked.DataType = static_cast<int16_t>(type);
        asked.TypeBytes = static_cast<int16_t>(WidthOf(type));
        const int perRow = asked.HitsPerFid * asked.Channels;
        const size_t n = static_cast<size_t>(to - from + 1) * perRow * asked.TypeBytes;
        std::vector<unsigned char> got(n + 8, 0xEE), want(n + 8, 0xEE);
        for (int fid = from; fid <= to; ++fid) {
            const int row = line.StartRow + (fid - line.StartFid);
            for (int k = 0; k < perRow; ++k)
                Put(want.data() + (static_cast<size_t>(fid - from) * perRow + k) * asked.TypeBytes, type,
                    Value(static_cast<int>(m), row, k));
        }
        ASSERT_TRUE(f->RField(asked, from, to, static_cast<int>(n), got.data()))
            << asked.Name << " as type " << type << ", fids " << from << " to " << to;
        EXPECT_TRUE(got == want) << asked.Name << " as type " << type << ", fids " << from << " to " << to;
    }

    CDataFile* f = nullptr;
    std::vector<_FieldAttribute> fields;
};

// A save walks the lines and reads every field of each in turn, which after
// the first line takes the common case; read so, and in orders that never
// take it, each field in its stored type and in every other gives the
// reference values.
TEST_F(ValueReads, EveryFieldOfEveryTypeInTheSavesOrderAndInOthers) {
    const size_t count = fields.size();
    std::vector<std::vector<size_t>> orders(3, std::vector<size_t>(count));
    for (size_t i = 0; i < count; ++i) {
        orders[0][i] = i;               // the save's
        orders[1][i] = count - 1 - i;   // backwards: never the field after the last
        orders[2][i] = (i * 7) % count; // a stride
    }
    for (size_t o = 0; o < orders.size(); ++o) {
        for (int16_t type : kTypes) {
            _LineIndex line{};
            for (int64_t walk = -1; f->RLineInd(walk, line); walk = 0)
                for (size_t m : orders[o]) ReadAndCompare(m, type, line, line.StartFid, line.EndFid);
        }
    }
}

// Part of a line, and the values as doubles, in the save's order.
TEST_F(ValueReads, PartsOfALineAndValuesAsDoubles) {
    _LineIndex line{};
    for (int64_t walk = -1; f->RLineInd(walk, line); walk = 0) {
        for (size_t m = 0; m < fields.size(); ++m) {
            const int last = line.EndFid > line.StartFid ? line.EndFid - 1 : line.EndFid;
            ReadAndCompare(m, fields[m].DataType, line, line.EndFid, line.EndFid);
            ReadAndCompare(m, fields[m].DataType, line, line.StartFid, last);
        }
        for (size_t m = 0; m < fields.size(); ++m) {
            const int perRow = fields[m].HitsPerFid * fields[m].Channels;
            const int n = (line.EndFid - line.StartFid + 1) * perRow;
            std::vector<double> got(static_cast<size_t>(n), -1.0);
            ASSERT_TRUE(f->RFieldEx(fields[m], line.StartFid, line.EndFid, n, got.data())) << fields[m].Name;
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(got[static_cast<size_t>(i)], Value(static_cast<int>(m), line.StartRow + i / perRow, i % perRow))
                    << fields[m].Name << " value " << i;
        }
    }
}

}  // namespace
