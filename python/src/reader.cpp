#include "python/src/reader.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "gbn/core/class_table.h"
#include "gbn/core/file.h"
#include "python/src/buffers.h"
#include "python/src/errors.h"
#include "python/src/pread_source.h"
#include "python/src/range_source.h"

namespace py = pybind11;
using gbn::core::Channel;
using gbn::core::Destination;
using gbn::core::Error;
using gbn::core::FidRange;
using gbn::core::File;
using gbn::core::Loader;

namespace gbnpy {
namespace {

// Type 0 is left out: number 120 gives "120" with type 0 and "120:3" with type 3.
std::string LineName(const gbn::core::Line& line) {
    std::string name = std::to_string(line.number);
    if (line.lineType != 0) name += ":" + std::to_string(line.lineType);
    return name;
}

// The file is opened and indexed once; threads reading it at once each
// borrow a Loader of that one File, all on the one pread source, and a new
// Loader (cheap: no index of its own) is made only when all are busy.
struct Shared {
    std::string path;
    PreadSource local;
    std::unique_ptr<RangeSource> remote;  // a file that is not local, when set
    gbn::core::ByteSource* source = &local;
    File file;
    std::mutex lock;
    std::vector<std::unique_ptr<Loader>> all;
    std::vector<Loader*> idle;  // room for all of them, so a return never allocates

    // Needs no Python: called without the GIL. Null with `error` on failure.
    Loader* Borrow(Error& error) {
        std::lock_guard<std::mutex> hold(lock);
        if (!idle.empty()) {
            Loader* loader = idle.back();
            idle.pop_back();
            return loader;
        }
        try {
            idle.reserve(all.size() + 1);
            all.emplace_back(new Loader(file, *source));
        } catch (const std::bad_alloc&) {
            error.Set(gbn::core::ERR_NO_MEMORY, "out of memory");
            return nullptr;
        }
        return all.back().get();
    }

    void Return(Loader* loader) {
        std::lock_guard<std::mutex> hold(lock);
        idle.push_back(loader);
    }
};

// Lines of a table read by several threads at once: each line's rows go to
// their own place in the columns, so the threads share nothing but a counter.
const unsigned TABLE_THREADS = 4;

// Columns of the table of lines that Reader.lines() gives.
const size_t LINE_COLUMNS = 10;

// The line and channel of an error named as the host shows them; every File
// of one path has the same lines and channels.
[[noreturn]] void Raise(const Error& error, const File* file, Shared& shared) {
    Where where;
    where.position = error.position;
    if (file != nullptr) {
        if (error.line >= 0 && static_cast<size_t>(error.line) < file->lines().size())
            where.line = LineName(file->lines()[static_cast<size_t>(error.line)]);
        if (error.channel >= 0 && static_cast<size_t>(error.channel) < file->channels().size())
            where.channel = file->channels()[static_cast<size_t>(error.channel)].name;
    }
    std::string text = error.text;
    // a range read that failed says why, not only that bytes were missing
    const std::string fetch = shared.remote ? shared.remote->lastError() : std::string();
    if (!fetch.empty()) text += (text.empty() ? "" : "; ") + std::string("reading: ") + fetch;
    RaiseGbnError(error.code, text, shared.path, where);
}

// Takes the file's own type codes, not the HostType codes of host/records.h. The "<" fixes
// little-endian order on any machine, and a code outside 0 to 4 is read as a 64-bit float.
py::dtype StoredDtype(int gbnType) {
    switch (gbnType) {
    case 0: return py::dtype("<i1");
    case 1: return py::dtype("<u2");
    case 2: return py::dtype("<i2");
    case 3: return py::dtype("<i4");
    case 4: return py::dtype("<f4");
    default: return py::dtype("<f8");
    }
}

class Reader {
public:
    // With `adopt`, an int64 array of one row per line (position, rows,
    // start fid, number, line type, flight, date) an earlier open found: the
    // head is read and those lines taken as the index, with no walk.
    Reader(const std::string& path, const py::object& adopt) : m_shared(std::make_shared<Shared>()) {
        m_shared->path = path;
        std::vector<gbn::core::Line> given;
        if (!adopt.is_none()) given = AdoptedLines(adopt);
        int why = 0;
        {
            py::gil_scoped_release unlocked;
            why = m_shared->local.Open(path);
        }
        if (why != 0) RaiseOsError(why, path);
        OpenFile(adopt.is_none() ? nullptr : &given);
    }

    // A file that is not local: `fetch(position, count)` gives its bytes,
    // read in pieces of `piece` bytes, `kept` of them kept.
    static Reader Remote(const std::string& name, const py::object& fetch, int64_t size, const py::object& adopt,
                         int64_t piece, int kept) {
        Reader r;
        r.m_shared = std::make_shared<Shared>();
        r.m_shared->path = name;
        std::vector<gbn::core::Line> given;
        if (!adopt.is_none()) given = AdoptedLines(adopt);
        r.m_shared->remote.reset(new RangeSource(fetch, size, piece, kept));
        r.m_shared->source = r.m_shared->remote.get();
        r.OpenFile(adopt.is_none() ? nullptr : &given);
        return r;
    }

    Reader() = default;

    void OpenFile(const std::vector<gbn::core::Line>* given) {
        Error error;
        bool opened;
        {
            py::gil_scoped_release unlocked;
            File& file = m_shared->file;
            opened = given == nullptr ? file.Open(*m_shared->source, error)
                                      : file.ReadHead(*m_shared->source, error) && file.ReadRecordFormat(error) &&
                                            file.AdoptLines(given->data(), given->size(), error);
        }
        if (!opened) Raise(error, &m_shared->file, *m_shared);
        m_meta = &m_shared->file;  // lives as long as the shared state
    }

    static std::vector<gbn::core::Line> AdoptedLines(const py::object& adopt) {
        auto rows = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(adopt);
        if (!rows || rows.ndim() != 2 || rows.shape(1) != 7) throw py::value_error("adopt is an int64 array of 7 columns");
        std::vector<gbn::core::Line> out(static_cast<size_t>(rows.shape(0)));
        auto r = rows.unchecked<2>();
        for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
            gbn::core::Line& l = out[static_cast<size_t>(i)];
            l = gbn::core::Line{};
            for (int k = 2; k < 7; ++k) {
                if (r(i, k) < INT32_MIN || r(i, k) > INT32_MAX) throw py::value_error("a line's numbers do not fit 32 bits");
            }
            l.position = r(i, 0);
            l.rows = r(i, 1);
            l.startFid = static_cast<int32_t>(r(i, 2));
            l.number = static_cast<int32_t>(r(i, 3));
            l.lineType = static_cast<int32_t>(r(i, 4));
            l.flight = static_cast<int32_t>(r(i, 5));
            l.date = static_cast<int32_t>(r(i, 6));
        }
        return out;
    }

    // (size, mtime ns, inode) of the file as opened, so a caller knows it read the file it means
    py::tuple Identity() const {
        if (m_shared == nullptr) throw py::value_error("the GBN file is closed");
        if (m_shared->remote) return py::make_tuple(m_shared->remote->size(), 0, 0);
        return py::make_tuple(m_shared->local.size(), m_shared->local.mtimeNs(), m_shared->local.inode());
    }

    py::list Channels() const {
        const File& f = Meta();
        py::list out;
        for (const Channel& c : f.channels()) {
            py::dict d;
            d["name"] = py::bytes(c.name);
            d["raw_name"] = py::bytes(c.rawName);
            d["code"] = c.gbnType;
            d["hits"] = c.hitsPerFid;
            d["width"] = c.arrayWidth;
            const std::string cls = c.Class();
            d["class_name"] = py::bytes(cls);
            d["class_code"] = static_cast<int>(GbnClassCode(cls.c_str()));
            d["label"] = py::bytes(c.Label());
            d["units"] = py::bytes(c.Units());
            d["show_width"] = c.def.showWidth;
            d["show_decimals"] = c.def.showDecimals;
            // every slot, in the order of GBN_ATTR_KEYWORDS
            py::list slots;
            for (int s = 0; s < gbn::core::ATTR_SLOTS; ++s) slots.append(py::bytes(c.Attribute(s)));
            d["attributes"] = slots;
            out.append(d);
        }
        return out;
    }

    // One int64 row per line, not a Python object each: a file may hold millions.
    // Columns: number, line type, flight, line date, start fid, end fid, rows,
    // flight date, position of its header, byte after its last block.
    py::array_t<int64_t> Lines() const {
        const File& f = Meta();
        const auto& lines = f.lines();
        py::array_t<int64_t> out({static_cast<py::ssize_t>(lines.size()), static_cast<py::ssize_t>(LINE_COLUMNS)});
        int64_t* row = out.mutable_data();
        for (const auto& l : lines) {
            const int32_t flightDate =
                l.flightIndex >= 0 && static_cast<size_t>(l.flightIndex) < f.flights().size()
                    ? f.flights()[static_cast<size_t>(l.flightIndex)].date
                    : l.date;
            const int64_t values[LINE_COLUMNS] = {l.number, l.lineType, l.flight, l.date,   l.startFid,
                                                  l.endFid, l.rows,     flightDate, l.position, l.end};
            std::copy(values, values + LINE_COLUMNS, row);
            row += LINE_COLUMNS;
        }
        return out;
    }

    // One int64 row per flight: flight, date, start fid, end fid.
    py::array_t<int64_t> Flights() const {
        const auto& flights = Meta().flights();
        py::array_t<int64_t> out({static_cast<py::ssize_t>(flights.size()), py::ssize_t(4)});
        int64_t* row = out.mutable_data();
        for (const auto& f : flights) {
            const int64_t values[4] = {f.flight, f.date, f.startFid, f.endFid};
            std::copy(values, values + 4, row);
            row += 4;
        }
        return out;
    }

    py::dict Header() const {
        const File& f = Meta();
        py::dict d;
        d["date"] = py::bytes(f.Date());
        d["time"] = py::bytes(f.Time());
        d["database"] = py::bytes(f.Database());
        return d;
    }

    // New arrays, one per channel, each in a buffer of its own.
    py::list Read(int line, const std::vector<int>& channels, int64_t first, int64_t last, bool readAhead) {
        const File& meta = Meta();
        // Must come before ValueCount, which is then asked only about an existing line and fids
        // inside it.
        CheckLine(line, first, last);
        std::vector<py::array> arrays;
        std::vector<Destination> dests;
        for (int c : channels) {
            CheckChannel(c);
            const Channel& ch = meta.channels()[static_cast<size_t>(c)];
            const int64_t count = meta.ValueCount(line, c, FidRange{first, last});
            arrays.push_back(NewArray(StoredDtype(ch.gbnType), static_cast<size_t>(count)));
            // The destination keeps a raw pointer into the array, so arrays must outlive Load.
            // Growth of that vector moves only the handles, not the buffers. The size is in bytes:
            // 400 values of 4 bytes make 1600.
            dests.push_back(Destination{c, arrays.back().mutable_data(), count * ch.valueBytes, 0});
        }
        Load(line, dests, first, last, readAhead);
        py::list out;
        for (auto& a : arrays) out.append(a);
        return out;
    }

    // Into arrays the caller gives: C-contiguous, writable, of the stored dtype and size.
    void ReadInto(int line, const std::vector<int>& channels, int64_t first, int64_t last, const py::list& targets,
                  bool readAhead) {
        const File& meta = Meta();
        CheckLine(line, first, last);
        if (targets.size() != channels.size()) throw py::value_error("one target array per channel is needed");
        // Holds a reference to each target while the GIL is away, so the buffers stay alive even
        // if the caller's list changes.
        std::vector<py::array> keep;
        std::vector<Destination> dests;
        for (size_t i = 0; i < channels.size(); ++i) {
            const int c = channels[i];
            CheckChannel(c);
            const Channel& ch = meta.channels()[static_cast<size_t>(c)];
            py::array a = CheckedTarget(targets[i], ch);
            const int64_t count = meta.ValueCount(line, c, FidRange{first, last});
            // Only the total number of values is compared, so a target of shape (100, 4) serves
            // for 400 values as well as a flat one.
            if (a.size() != count) throw py::value_error("a target array is not of the line's size");
            dests.push_back(Destination{c, a.mutable_data(), count * ch.valueBytes, 0});
            keep.push_back(a);
        }
        Load(line, dests, first, last, readAhead);
    }

    // Whole lines into the rows of table columns: `targets` holds one
    // C-contiguous array per channel of (all rows, values per fid), and line
    // k of `lines` fills rows `rows[k]` on.
    void ReadTable(const py::object& lineList, const py::object& rowList, const std::vector<int>& channels,
                   const py::list& targets, unsigned threadsAtMost, bool readAhead) {
        const File& meta = Meta();
        // Copied out of the caller's arrays, which another thread could change while this one reads
        const std::vector<int> lines = Int64s<int>(lineList, "lines");
        const std::vector<int64_t> rows = Int64s<int64_t>(rowList, "rows");
        if (rows.size() != lines.size() || targets.size() != channels.size())
            throw py::value_error("one first row per line and one target per channel are needed");
        std::vector<unsigned char*> bases;
        std::vector<int64_t> rowBytes, room;
        for (size_t i = 0; i < channels.size(); ++i) {
            CheckChannel(channels[i]);
            const Channel& ch = meta.channels()[static_cast<size_t>(channels[i])];
            py::array a = CheckedTarget(targets[i], ch);
            bases.push_back(static_cast<unsigned char*>(a.mutable_data()));
            rowBytes.push_back(ch.ValuesPerFid() * ch.valueBytes);
            room.push_back(static_cast<int64_t>(a.nbytes()));
        }
        for (size_t k = 0; k < lines.size(); ++k) {
            if (lines[k] < 0 || static_cast<size_t>(lines[k]) >= meta.lines().size()) throw py::index_error("no such line");
            const int64_t n = meta.lines()[static_cast<size_t>(lines[k])].rows;
            for (size_t i = 0; i < channels.size(); ++i) {
                if (rows[k] < 0 || (rowBytes[i] > 0 && rows[k] > room[i] / rowBytes[i]) ||
                    (rows[k] + n) * rowBytes[i] > room[i])
                    throw py::value_error("a line's rows lie outside a target array");
            }
        }

        std::shared_ptr<Shared> shared = m_shared;
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex errorLock;
        Error firstError;
        // nothing may escape a thread of its own
        gbn::core::LoadOptions options;
        options.readAhead = readAhead;
        // runs of lines next to each other, so that one thread's window serves the lines it takes,
        // and a table too small to share is read by one thread
        int64_t bytes = 0;
        for (size_t k = 0; k < lines.size(); ++k)
            bytes += meta.lines()[static_cast<size_t>(lines[k])].end - meta.lines()[static_cast<size_t>(lines[k])].position;
        const size_t most = bytes < (int64_t(1) << 20) ? 1 : std::min<size_t>(TABLE_THREADS, threadsAtMost);
        const size_t run = std::max<size_t>(1, lines.size() / (std::max<size_t>(most, 1) * 8));
        auto work = [&]() noexcept {
            Error error;
            Loader* loader = shared->Borrow(error);
            try {
                std::vector<Destination> dests(channels.size());
                bool going = loader != nullptr;
                for (size_t from; going && !failed && (from = next.fetch_add(run)) < lines.size();) {
                    for (size_t k = from; going && k < std::min(from + run, lines.size()); ++k) {
                        const int line = lines[k];
                        for (size_t i = 0; i < channels.size(); ++i) {
                            const int64_t n = meta.lines()[static_cast<size_t>(line)].rows;
                            dests[i] = Destination{channels[i], bases[i] + rows[k] * rowBytes[i], n * rowBytes[i], 0};
                        }
                        going = loader->Load(line, dests.data(), static_cast<int>(dests.size()), gbn::core::AllFids,
                                             error, options);
                    }
                }
            } catch (...) {
                error.Set(gbn::core::ERR_NO_MEMORY, "out of memory");
            }
            if (loader != nullptr) shared->Return(loader);
            if (error.failed()) {
                std::lock_guard<std::mutex> hold(errorLock);
                if (!failed.exchange(true)) firstError = error;
            }
        };
        {
            py::gil_scoped_release unlocked;
            const unsigned threads = static_cast<unsigned>(std::min<size_t>(std::max<size_t>(1, most), lines.size()));
            std::vector<std::thread> pool;
            try {
                pool.reserve(threads);
                for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
            } catch (...) {
                // fewer threads, the same work
            }
            work();
            for (std::thread& t : pool) t.join();
        }
        if (failed) Raise(firstError, m_meta, *shared);
    }

    // Fids first[k] to last[k] of line lines[k], for every k, of one channel into the rows of
    // `target` (a C-contiguous array of (rows, values per fid)) from rows[k] on: the many short
    // pieces of a strided read in one call, not a call each.
    void ReadRanges(const py::object& lineList, const py::object& firstList, const py::object& lastList,
                    const py::object& rowList, int channel, const py::object& target, bool readAhead) {
        const File& meta = Meta();
        const std::vector<int> lines = Int64s<int>(lineList, "lines");
        const std::vector<int64_t> firsts = Int64s<int64_t>(firstList, "firsts");
        const std::vector<int64_t> lasts = Int64s<int64_t>(lastList, "lasts");
        const std::vector<int64_t> rows = Int64s<int64_t>(rowList, "rows");
        if (firsts.size() != lines.size() || lasts.size() != lines.size() || rows.size() != lines.size())
            throw py::value_error("one first fid, last fid and first row per line are needed");
        CheckChannel(channel);
        const Channel& ch = meta.channels()[static_cast<size_t>(channel)];
        py::array a = CheckedTarget(target, ch);
        unsigned char* base = static_cast<unsigned char*>(a.mutable_data());
        const int64_t rowBytes = ch.ValuesPerFid() * ch.valueBytes;
        const int64_t room = static_cast<int64_t>(a.nbytes());
        for (size_t k = 0; k < lines.size(); ++k) {
            CheckLine(lines[k], firsts[k], lasts[k]);
            // the first test keeps the product from overflowing
            if (rows[k] < 0 || (rowBytes > 0 && rows[k] > room / rowBytes) ||
                (rows[k] + lasts[k] - firsts[k] + 1) * rowBytes > room)
                throw py::value_error("a range's rows lie outside the target array");
        }
        std::shared_ptr<Shared> shared = m_shared;
        Error error;
        bool ok = true;
        {
            py::gil_scoped_release unlocked;
            Loader* loader = shared->Borrow(error);
            ok = loader != nullptr;
            gbn::core::LoadOptions options;
            options.readAhead = readAhead;
            for (size_t k = 0; ok && k < lines.size(); ++k) {
                const int64_t n = lasts[k] - firsts[k] + 1;
                const Destination dest{channel, base + rows[k] * rowBytes, n * rowBytes, 0};
                ok = loader->Load(lines[k], &dest, 1, FidRange{firsts[k], lasts[k]}, error, options);
            }
            if (loader != nullptr) shared->Return(loader);
        }
        if (!ok) Raise(error, m_meta, *shared);
    }

    int64_t BytesRead() const {
        if (m_shared == nullptr) throw py::value_error("the GBN file is closed");
        return m_shared->remote ? m_shared->remote->bytesRead() : m_shared->local.bytesRead();
    }

    int64_t Requests() const {
        if (m_shared == nullptr) throw py::value_error("the GBN file is closed");
        return m_shared->remote ? m_shared->remote->requests() : 0;
    }

    // May be called again without effect. Afterwards the other methods raise ValueError.
    void Close() {
        if (m_shared == nullptr) return;
        m_meta = nullptr;
        m_shared.reset();  // the source closes when the last read in another thread ends
    }

private:
    const File& Meta() const {
        if (m_meta == nullptr) throw py::value_error("the GBN file is closed");
        return *m_meta;
    }

    // A 1-D sequence of integers (a numpy array or a list) as a vector, each checked to fit T.
    template <typename T>
    static std::vector<T> Int64s(const py::object& given, const char* what) {
        auto a = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
        if (!a || a.ndim() != 1) throw py::value_error(std::string(what) + " is a 1-D sequence of integers");
        const int64_t* v = a.data();
        std::vector<T> out(static_cast<size_t>(a.shape(0)));
        for (size_t k = 0; k < out.size(); ++k) {
            if (v[k] < std::numeric_limits<T>::min() || v[k] > std::numeric_limits<T>::max())
                throw py::index_error(std::string(what) + ": a value out of range");
            out[k] = static_cast<T>(v[k]);
        }
        return out;
    }

    // Both ends belong to the range, so first may equal last for a single fid. On a line with fids
    // 1000 to 1099, the range 1099 to 1100 is refused. Negative line numbers do not count from the
    // end as in Python.
    void CheckLine(int line, int64_t first, int64_t last) const {
        const auto& lines = Meta().lines();
        if (line < 0 || static_cast<size_t>(line) >= lines.size()) throw py::index_error("no such line");
        const auto& l = lines[static_cast<size_t>(line)];
        if (first < l.startFid || last > l.endFid || first > last) throw py::value_error("fids outside the line");
    }

    // A writable C-contiguous array of the channel's stored dtype.
    static py::array CheckedTarget(const py::handle& target, const Channel& ch) {
        // Anything but an array is refused and not converted: a list would become a temporary
        // array, and the values would be lost with it.
        if (!py::isinstance<py::array>(target)) throw py::type_error("targets are numpy arrays");
        py::array a = py::reinterpret_borrow<py::array>(target);
        const bool contiguous = a.attr("flags").attr("c_contiguous").cast<bool>();
        // Compared by numpy's own equality, since equal dtypes need not be one object. A
        // big-endian array fails here.
        const bool sameType = a.dtype().attr("__eq__")(StoredDtype(ch.gbnType)).cast<bool>();
        if (!contiguous || !a.writeable() || !sameType)
            throw py::value_error("a target array is not a writable C-contiguous array of the channel's dtype");
        return a;
    }

    void CheckChannel(int c) const {
        if (c < 0 || static_cast<size_t>(c) >= Meta().channels().size()) throw py::index_error("no such channel");
    }

    // Without read-ahead only the chosen blocks' headers and values are read, nothing around them.
    void Load(int line, const std::vector<Destination>& dests, int64_t first, int64_t last, bool readAhead) {
        std::shared_ptr<Shared> shared = m_shared;
        Error error;
        bool ok = false;
        {
            py::gil_scoped_release unlocked;
            Loader* loader = shared->Borrow(error);
            if (loader != nullptr) {
                gbn::core::LoadOptions options;
                options.readAhead = readAhead;
                ok = loader->Load(line, dests.data(), static_cast<int>(dests.size()), FidRange{first, last}, error, options);
                shared->Return(loader);
            }
        }
        if (!ok) Raise(error, m_meta, *shared);
    }

    std::shared_ptr<Shared> m_shared;
    const File* m_meta = nullptr;  // the shared File, null once closed
};

}  // namespace

void BindReader(py::module_& m) {
    py::class_<Reader>(m, "Reader")
        .def(py::init<const std::string&, const py::object&>(), py::arg("path"), py::arg("adopt") = py::none())
        .def("identity", &Reader::Identity)
        .def_static("remote", &Reader::Remote, py::arg("name"), py::arg("fetch"), py::arg("size"),
                    py::arg("adopt") = py::none(), py::arg("piece") = int64_t(1) << 20, py::arg("kept") = 16)
        .def("requests", [](const Reader& r) { return r.Requests(); })
        .def("channels", &Reader::Channels)
        .def("lines", &Reader::Lines)
        .def("flights", &Reader::Flights)
        .def("header", &Reader::Header)
        .def("read", &Reader::Read, py::arg("line"), py::arg("channels"), py::arg("first"), py::arg("last"),
             py::arg("read_ahead") = true)
        .def("read_into", &Reader::ReadInto, py::arg("line"), py::arg("channels"), py::arg("first"), py::arg("last"),
             py::arg("targets"), py::arg("read_ahead") = true)
        .def("read_table", &Reader::ReadTable, py::arg("lines"), py::arg("rows"), py::arg("channels"),
             py::arg("targets"), py::arg("threads") = TABLE_THREADS, py::arg("read_ahead") = true)
        .def("read_ranges", &Reader::ReadRanges, py::arg("lines"), py::arg("firsts"), py::arg("lasts"),
             py::arg("rows"), py::arg("channel"), py::arg("target"), py::arg("read_ahead") = false)
        .def("bytes_read", &Reader::BytesRead)
        .def("close", &Reader::Close);
    m.def("class_table", [] {
        py::list out;
        for (const _ChannelClass& c : ChannelClassTable) out.append(py::make_tuple(std::string(c.Name), static_cast<int>(c.Code)));
        return out;
    });
}

}  // namespace gbnpy
