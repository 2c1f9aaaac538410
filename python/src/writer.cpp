#include "python/src/writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "client/gbn_client.h"
#include "gbn/core/byte_source.h"
#include "gbn/core/codec.h"
#include "gbn/core/file.h"
#include "gbn/core/format.h"
#include "gbn/core/writer.h"
#include "python/src/errors.h"

namespace py = pybind11;
using gbn::core::WriteError;

namespace gbnpy {
namespace {

// For tests: the n-th write of the next saves fails (0: none), or, with
// g_corrupt, the n-th write of more than CORRUPTED bytes (the lines' bytes,
// not the header's pieces) goes out with its middle byte changed.
long g_failAt = 0;
bool g_corrupt = false;
const size_t CORRUPTED = 512;

// `written`: the error came from writing the file, which makes it an I/O error.
[[noreturn]] void RaiseWrite(int code, const std::string& text, const std::string& path, bool written,
                             int64_t line = -1) {
    py::object none = py::none();
    // the texts are UTF-8 or ASCII; the path the file system's bytes
    py::module_::import("gbn._errors")
        .attr("_raise_utf8")(code, py::str(text), py::bytes(path), none,
                             line >= 0 ? py::object(py::str(std::to_string(line))) : none, written);
    throw py::value_error("gbn._errors._raise_utf8 returned");
}

struct Column {
    py::array values;  // (rows, values per fid), C-contiguous, the field's host type
    int64_t rowBytes = 0;
    std::string slots[gbn::core::ATTR_SLOTS];  // GBK, by slot of GBN_ATTR_KEYWORDS; LABEL first
};

struct LineOut {
    int32_t number, type, flight, date, first, last;
    int64_t firstRow;
};

// Appends to the output's temporary; remembers why a write failed.
class StreamSink final : public gbn::core::ByteSink {
public:
    explicit StreamSink(std::FILE* f) : m_file(f) {}
    bool Write(const void* data, size_t count) override {
        if (g_failAt > 0 && (!g_corrupt || count > CORRUPTED) && --g_failAt == 0) {
            if (!g_corrupt) return m_errno = EIO, false;
            std::vector<unsigned char> changed(static_cast<const unsigned char*>(data),
                                               static_cast<const unsigned char*>(data) + count);
            changed[count / 2] ^= 0x5A;
            return std::fwrite(changed.data(), 1, count, m_file) == count;
        }
        if (count == 0 || std::fwrite(data, 1, count, m_file) == count) return true;
        m_errno = errno ? errno : EIO;
        return false;
    }
    int error() const { return m_errno; }

private:
    std::FILE* m_file;
    int m_errno = 0;
};

class Columns final : public gbn::core::LineSource {
public:
    Columns(const std::vector<LineOut>& lines, const std::vector<Column>& columns) : m_lines(lines), m_columns(columns) {}
    Next NextLine(gbn::core::WriterLine& out) override {
        if (m_next >= m_lines.size()) return Next::End;
        const LineOut& l = m_lines[m_next++];
        out.head = gbn::core::WriterLineHeader(l.number, l.type, l.flight, l.date);
        out.startFid = l.first;
        out.endFid = l.last;
        return Next::Line;
    }
    bool ReadValues(int channel, const gbn::core::WriterLine& /*line*/, void* out, size_t bytes) override {
        const Column& c = m_columns[static_cast<size_t>(channel)];
        const LineOut& l = m_lines[m_next - 1];
        const int64_t rows = static_cast<int64_t>(l.last) - l.first + 1;
        if (static_cast<int64_t>(bytes) != rows * c.rowBytes) return false;
        std::memcpy(out, static_cast<const unsigned char*>(c.values.data()) + l.firstRow * c.rowBytes, bytes);
        return true;
    }

private:
    const std::vector<LineOut>& m_lines;
    const std::vector<Column>& m_columns;
    size_t m_next = 0;
};

// What a reader finds in the file matches what was written: its channels,
// its lines and every value, byte for byte.
std::string ReadBack(const std::string& path, const std::vector<gbn::core::WriterChannel>& channels,
                     const std::vector<LineOut>& lines, const std::vector<Column>& columns) {
    gbn::core::FileSource source;
    if (!source.Open(path)) return "the written file cannot be opened again";
    gbn::core::File file;
    gbn::core::Error error;
    if (!file.Open(source, error)) return std::string("the written file does not read back: ") + error.text;
    if (file.channels().size() != channels.size() || file.lines().size() != lines.size())
        return "the written file reads back with other channels or lines";
    for (size_t c = 0; c < channels.size(); ++c) {
        const gbn::core::Channel& got = file.channels()[c];
        if (got.rawName != channels[c].name || got.arrayWidth != channels[c].arrayWidth ||
            got.hitsPerFid != channels[c].hitsPerFid)
            return "channel " + std::to_string(c) + " of the written file reads back otherwise";
    }
    for (size_t l = 0; l < lines.size(); ++l) {
        const gbn::core::Line& got = file.lines()[l];
        if (got.startFid != lines[l].first || got.endFid != lines[l].last)
            return "line " + std::to_string(lines[l].number) + " of the written file reads back with other fids";
    }
    std::vector<unsigned char> back;
    for (size_t l = 0; l < lines.size(); ++l) {
        const int64_t rows = static_cast<int64_t>(lines[l].last) - lines[l].first + 1;
        for (size_t c = 0; c < columns.size(); ++c) {
            const int64_t bytes = rows * columns[c].rowBytes;
            try {
                back.resize(static_cast<size_t>(bytes));
            } catch (const std::bad_alloc&) {
                return "out of memory to read the written file back";
            }
            gbn::core::Destination d;
            d.channel = static_cast<int>(c);
            d.data = back.data();
            d.bytes = bytes;
            const unsigned char* want =
                static_cast<const unsigned char*>(columns[c].values.data()) + lines[l].firstRow * columns[c].rowBytes;
            if (!file.Load(static_cast<int>(l), &d, 1, gbn::core::AllFids, error) ||
                std::memcmp(back.data(), want, static_cast<size_t>(bytes)) != 0)
                return "line " + std::to_string(lines[l].number) + " of the written file reads back with other values";
        }
    }
    return std::string();
}

// fields: (name GBK, host type, hits, channels, class code, label GBK, show width, show decimals, values,
//          the eleven attribute slots GBK); lines: (number, type, flight, date, first fid, last fid, first row);
// stamp: (year, month, day, hour, minute, second); source: the Database name, GBK
void Save(const std::string& output, const py::list& fields, const py::list& lines, const py::tuple& stamp,
          const std::string& sourceName) {
    std::vector<gbn::core::WriterChannel> channels;
    std::vector<Column> columns;
    for (const py::handle& item : fields) {
        py::tuple t = item.cast<py::tuple>();
        Column c;
        c.values = t[8].cast<py::array>();
        if (!c.values.attr("flags").attr("c_contiguous").cast<bool>() || c.values.ndim() != 2)
            throw py::value_error("field values must be a C-contiguous 2-D array");
        c.rowBytes = static_cast<int64_t>(c.values.shape(1)) * c.values.itemsize();
        py::list slots = t[9].cast<py::list>();
        if (slots.size() != gbn::core::ATTR_SLOTS) throw py::value_error("eleven attribute slots are needed");
        for (int s = 0; s < gbn::core::ATTR_SLOTS; ++s) c.slots[s] = slots[static_cast<size_t>(s)].cast<std::string>();
        gbn::core::WriterChannel w;
        w.name = t[0].cast<std::string>();
        w.hostType = t[1].cast<int>();
        w.valueBytes = static_cast<int32_t>(c.values.itemsize());
        w.hitsPerFid = t[2].cast<int>();
        w.arrayWidth = t[3].cast<int>();
        w.classCode = t[4].cast<int>();
        w.comment = c.slots[GBN_SLOT_LABEL];
        w.showWidth = t[6].cast<int>();
        w.showDecimals = t[7].cast<int>();
        // after LABEL, CLASS (by the class code) and UNIT: what else the channel holds; a CLASS
        // text outside the table is written after the empty one, and the reader keeps the last
        for (int s = GBN_SLOT_CLASS; s < gbn::core::ATTR_SLOTS; ++s)
            if (!c.slots[s].empty()) w.attributes.emplace_back(GBN_ATTR_KEYWORDS[s], c.slots[s]);
        if (static_cast<int64_t>(w.hitsPerFid) * w.arrayWidth * w.valueBytes != c.rowBytes)
            throw py::value_error("a field's values are not hits x width values per row");
        channels.push_back(w);
        columns.push_back(std::move(c));
    }
    std::vector<LineOut> lineList;
    for (const py::handle& item : lines) {
        py::tuple t = item.cast<py::tuple>();
        LineOut l{t[0].cast<int32_t>(), t[1].cast<int32_t>(), t[2].cast<int32_t>(), t[3].cast<int32_t>(),
                  t[4].cast<int32_t>(), t[5].cast<int32_t>(), t[6].cast<int64_t>()};
        const int64_t rows = static_cast<int64_t>(l.last) - l.first + 1;
        for (const Column& c : columns)
            if (rows < 1 || l.firstRow < 0 || l.firstRow + rows > c.values.shape(0))
                throw py::value_error("a line's rows lie outside the values");
        lineList.push_back(l);
    }
    gbn::core::HeaderStamp when;
    when.year = stamp[0].cast<int>();
    when.month = stamp[1].cast<int>();
    when.day = stamp[2].cast<int>();
    when.hour = stamp[3].cast<int>();
    when.minute = stamp[4].cast<int>();
    when.second = stamp[5].cast<int>();
    when.source = sourceName;

    std::string why, failure;
    int failedErrno = 0;
    int64_t failedLine = -1;
    bool ok = false;
    {
        py::gil_scoped_release unlocked;
        // the rules `gbn convert` follows: a temporary beside the output (the
        // symlink's target) renamed when whole with the output's mode, or
        // copied into a device or FIFO, which stays what it is
        gbnclient::OutputFile out;
        std::FILE* f = nullptr;
        if (out.Begin(output, {}, why) && (f = out.stream(why)) != nullptr) {
            StreamSink sink(f);
            Columns source(lineList, columns);
            const WriteError e = gbn::core::WriteFile(sink, when, channels, source);
            if (!e.ok()) {
                failedErrno = sink.error();
                failure = failedErrno ? std::string("cannot be written: ") + std::strerror(failedErrno) : e.text;
                if (e.line >= 0 && static_cast<size_t>(e.line) < lineList.size()) failedLine = lineList[e.line].number;
            } else if (std::fflush(f) != 0) {
                failure = std::string("cannot be written: ") + std::strerror(errno);
            } else if (!(failure = ReadBack(out.path(), channels, lineList, columns)).empty()) {
            } else if (out.Commit(why)) {
                ok = true;
            } else {
                failure = why;
            }
        } else {
            failure = why;
        }
    }
    if (!ok) RaiseWrite(0, failure, output, true, failedLine);
}

}  // namespace

void BindWriter(py::module_& m) {
    m.def("save", &Save, py::arg("output"), py::arg("fields"), py::arg("lines"), py::arg("stamp"),
          py::arg("source"));
    m.def(
        "_arm_write_fault",
        [](long n, bool corrupt) {
            g_failAt = n;
            g_corrupt = corrupt;
        },
        py::arg("n"), py::arg("corrupt") = false);
}

}  // namespace gbnpy
