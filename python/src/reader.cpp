#include "python/src/reader.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "gbn/core/class_table.h"
#include "gbn/core/file.h"
#include "python/src/buffers.h"
#include "python/src/errors.h"
#include "python/src/pread_source.h"

namespace py = pybind11;
using gbn::core::Channel;
using gbn::core::Destination;
using gbn::core::Error;
using gbn::core::FidRange;
using gbn::core::File;

namespace gbnpy {
namespace {

// A core File is used by one caller at a time; threads reading one file at
// once each borrow one, and a new one is opened only when all are busy.
const size_t MAX_FILES = 16;

struct Shared {
    std::string path;
    PreadSource source;
    std::mutex lock;
    std::vector<std::unique_ptr<File>> idle;
    size_t opened = 0;
};

class Loan {
public:
    Loan(std::shared_ptr<Shared> shared, std::unique_ptr<File> file) : m_shared(std::move(shared)), m_file(std::move(file)) {}
    ~Loan() {
        if (m_file == nullptr) return;
        std::lock_guard<std::mutex> hold(m_shared->lock);
        try {
            m_shared->idle.push_back(std::move(m_file));
        } catch (...) {
        }
    }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    File& file() { return *m_file; }

private:
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<File> m_file;
};

std::string LineName(const gbn::core::Line& line) {
    std::string name = std::to_string(line.number);
    if (line.lineType != 0) name += ":" + std::to_string(line.lineType);
    return name;
}

[[noreturn]] void Raise(const Error& error, const File* file, const std::string& path) {
    Where where;
    where.position = error.position;
    if (file != nullptr) {
        if (error.line >= 0 && static_cast<size_t>(error.line) < file->lines().size())
            where.line = LineName(file->lines()[static_cast<size_t>(error.line)]);
        if (error.channel >= 0 && static_cast<size_t>(error.channel) < file->channels().size())
            where.channel = file->channels()[static_cast<size_t>(error.channel)].name;
    }
    RaiseGbnError(error.code, error.text, path, where);
}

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
    explicit Reader(const std::string& path) : m_shared(std::make_shared<Shared>()) {
        m_shared->path = path;
        int why = 0;
        {
            py::gil_scoped_release unlocked;
            why = m_shared->source.Open(path);
        }
        if (why != 0) RaiseOsError(why, path);
        std::unique_ptr<File> file = OpenFile();
        m_meta = file.get();
        m_shared->idle.push_back(std::move(file));
        m_shared->opened = 1;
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
            out.append(d);
        }
        return out;
    }

    py::list Lines() const {
        const File& f = Meta();
        py::list out;
        for (const auto& l : f.lines()) {
            const int32_t flightDate =
                l.flightIndex >= 0 && static_cast<size_t>(l.flightIndex) < f.flights().size()
                    ? f.flights()[static_cast<size_t>(l.flightIndex)].date
                    : l.date;
            out.append(py::make_tuple(l.number, l.lineType, l.flight, l.date, l.startFid, l.endFid, l.rows, flightDate));
        }
        return out;
    }

    py::list Flights() const {
        py::list out;
        for (const auto& f : Meta().flights()) out.append(py::make_tuple(f.flight, f.date, f.startFid, f.endFid));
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
    py::list Read(int line, const std::vector<int>& channels, int64_t first, int64_t last) {
        const File& meta = Meta();
        CheckLine(line, first, last);
        std::vector<py::array> arrays;
        std::vector<Destination> dests;
        for (int c : channels) {
            CheckChannel(c);
            const Channel& ch = meta.channels()[static_cast<size_t>(c)];
            const int64_t count = meta.ValueCount(line, c, FidRange{first, last});
            arrays.push_back(NewArray(StoredDtype(ch.gbnType), static_cast<size_t>(count)));
            dests.push_back(Destination{c, arrays.back().mutable_data(), count * ch.valueBytes, 0});
        }
        Load(line, dests, first, last);
        py::list out;
        for (auto& a : arrays) out.append(a);
        return out;
    }

    // Into arrays the caller gives: C-contiguous, writable, of the stored dtype and size.
    void ReadInto(int line, const std::vector<int>& channels, int64_t first, int64_t last, const py::list& targets) {
        const File& meta = Meta();
        CheckLine(line, first, last);
        if (targets.size() != channels.size()) throw py::value_error("one target array per channel is needed");
        std::vector<py::array> keep;
        std::vector<Destination> dests;
        for (size_t i = 0; i < channels.size(); ++i) {
            const int c = channels[i];
            CheckChannel(c);
            const Channel& ch = meta.channels()[static_cast<size_t>(c)];
            if (!py::isinstance<py::array>(targets[i])) throw py::type_error("targets are numpy arrays");
            py::array a = py::reinterpret_borrow<py::array>(targets[i]);
            const int64_t count = meta.ValueCount(line, c, FidRange{first, last});
            const bool contiguous = a.attr("flags").attr("c_contiguous").cast<bool>();
            const bool sameType = a.dtype().attr("__eq__")(StoredDtype(ch.gbnType)).cast<bool>();
            if (!contiguous || !a.writeable() || !sameType || a.size() != count)
                throw py::value_error("a target array is not a writable C-contiguous array of the channel's dtype and size");
            dests.push_back(Destination{c, a.mutable_data(), count * ch.valueBytes, 0});
            keep.push_back(a);
        }
        Load(line, dests, first, last);
    }

    void Close() {
        if (m_shared == nullptr) return;
        m_meta = nullptr;
        m_shared.reset();  // the source closes when the last loan returns
    }

private:
    const File& Meta() const {
        if (m_meta == nullptr) throw py::value_error("the GBN file is closed");
        return *m_meta;
    }

    void CheckLine(int line, int64_t first, int64_t last) const {
        const auto& lines = Meta().lines();
        if (line < 0 || static_cast<size_t>(line) >= lines.size()) throw py::index_error("no such line");
        const auto& l = lines[static_cast<size_t>(line)];
        if (first < l.startFid || last > l.endFid || first > last) throw py::value_error("fids outside the line");
    }

    void CheckChannel(int c) const {
        if (c < 0 || static_cast<size_t>(c) >= Meta().channels().size()) throw py::index_error("no such channel");
    }

    // Opens one more core File over the shared source, without the GIL.
    std::unique_ptr<File> OpenFile() {
        auto file = std::make_unique<File>();
        Error error;
        bool ok;
        {
            py::gil_scoped_release unlocked;
            ok = file->Open(m_shared->source, error);
        }
        if (!ok) Raise(error, file.get(), m_shared->path);
        return file;
    }

    void Load(int line, const std::vector<Destination>& dests, int64_t first, int64_t last) {
        std::shared_ptr<Shared> shared = m_shared;
        std::unique_ptr<File> file;
        {
            std::lock_guard<std::mutex> hold(shared->lock);
            if (!shared->idle.empty()) {
                file = std::move(shared->idle.back());
                shared->idle.pop_back();
            }
        }
        if (file == nullptr) file = OpenFile();
        Loan loan(shared, std::move(file));
        Error error;
        bool ok;
        {
            py::gil_scoped_release unlocked;
            ok = loan.file().Load(line, dests.data(), static_cast<int>(dests.size()), FidRange{first, last}, error);
        }
        if (!ok) Raise(error, &loan.file(), shared->path);
    }

    std::shared_ptr<Shared> m_shared;
    const File* m_meta = nullptr;  // the first File, kept for what the index says
};

}  // namespace

void BindReader(py::module_& m) {
    py::class_<Reader>(m, "Reader")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def("channels", &Reader::Channels)
        .def("lines", &Reader::Lines)
        .def("flights", &Reader::Flights)
        .def("header", &Reader::Header)
        .def("read", &Reader::Read, py::arg("line"), py::arg("channels"), py::arg("first"), py::arg("last"))
        .def("read_into", &Reader::ReadInto, py::arg("line"), py::arg("channels"), py::arg("first"), py::arg("last"),
             py::arg("targets"))
        .def("close", &Reader::Close);
    m.def("class_table", [] {
        py::list out;
        for (const _ChannelClass& c : ChannelClassTable) out.append(py::make_tuple(std::string(c.Name), static_cast<int>(c.Code)));
        return out;
    });
}

}  // namespace gbnpy
