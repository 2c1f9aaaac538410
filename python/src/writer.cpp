#include "python/src/writer.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "client/gbn_client.h"
#include "python/src/errors.h"
#include "standin_host/standin.h"

namespace py = pybind11;

namespace gbnpy {
namespace {

// The plug-in ships beside the extension module, in the package's directory.
std::string PluginPath() {
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(&PluginPath), &info) == 0 || info.dli_fname == nullptr)
        return gbnclient::Plugin::FileName();
    std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + gbnclient::Plugin::FileName();
}

std::mutex g_pluginLock;
std::shared_ptr<gbnclient::Plugin> g_plugin;

// `written`: the error came from writing the file, which makes it an I/O error.
[[noreturn]] void RaiseClient(const gbnclient::Error& e, const std::string& path, bool written = false) {
    Where where;
    where.position = e.where.byte;
    if (e.where.line >= 0) where.line = std::to_string(e.where.line);
    // the client's texts are UTF-8; GbnError decodes GBK, so hand it plain UTF-8 through Python
    py::object none = py::none();
    py::module_::import("gbn._errors")
        .attr("_raise_utf8")(e.code, py::str(e.text), py::bytes(path), where.position >= 0 ? py::object(py::int_(where.position)) : none,
                             where.line.empty() ? none : py::object(py::str(where.line)), written);
    throw py::value_error("gbn._errors._raise_utf8 returned");
}

std::shared_ptr<gbnclient::Plugin> LoadedPlugin(const std::string& output) {
    std::lock_guard<std::mutex> hold(g_pluginLock);
    if (g_plugin == nullptr) {
        std::shared_ptr<gbnclient::Plugin> plugin;
        gbnclient::Error e = gbnclient::Plugin::Load(PluginPath(), plugin);
        if (e) RaiseClient(e, output);
        g_plugin = plugin;
    }
    return g_plugin;
}

struct Column {
    py::array values;  // (rows, values per fid), C-contiguous, the field's host type
    int64_t rowBytes = 0;
    std::string label;  // GBK
};

// fields: (name GBK, host type, hits, channels, class code, label GBK, show width, show decimals, values)
// lines: (number, type, flight, date, first fid, last fid, first row); flights: (flight, date, first, last)
void Save(const std::string& output, const py::list& fields, const py::list& lines, const py::list& flights) {
    std::shared_ptr<gbnclient::Plugin> plugin = LoadedPlugin(output);
    std::vector<gbnclient::FieldSpec> fieldList;
    std::vector<Column> columns;
    for (const py::handle& item : fields) {
        py::tuple t = item.cast<py::tuple>();
        gbnclient::FieldSpec f;
        const std::string gbkName = t[0].cast<std::string>();
        f.name = py::bytes(gbkName).attr("decode")("gbk").cast<std::string>();
        f.hostType = t[1].cast<int>();
        f.hitsPerFid = t[2].cast<int>();
        f.channels = t[3].cast<int>();
        f.classCode = t[4].cast<int>();
        f.showWidth = t[6].cast<int>();
        f.showDecimals = t[7].cast<int>();
        Column c;
        c.label = t[5].cast<std::string>();
        c.values = t[8].cast<py::array>();
        if (!c.values.attr("flags").attr("c_contiguous").cast<bool>() || c.values.ndim() != 2)
            throw py::value_error("field values must be a C-contiguous 2-D array");
        c.rowBytes = static_cast<int64_t>(c.values.shape(1)) * c.values.itemsize();
        fieldList.push_back(f);
        columns.push_back(std::move(c));
    }
    std::vector<gbnclient::LineSpec> lineSpecs;
    std::vector<int64_t> firstRows;
    for (const py::handle& item : lines) {
        py::tuple t = item.cast<py::tuple>();
        gbnclient::LineSpec l;
        l.number = t[0].cast<int32_t>();
        l.type = t[1].cast<int32_t>();
        l.flight = t[2].cast<int32_t>();
        l.startFid = t[4].cast<int32_t>();
        l.endFid = t[5].cast<int32_t>();
        lineSpecs.push_back(l);
        firstRows.push_back(t[6].cast<int64_t>());
    }
    std::vector<gbnclient::FlightSpec> flightSpecs;
    for (const py::handle& item : flights) {
        py::tuple t = item.cast<py::tuple>();
        gbnclient::FlightSpec f;
        f.flight = t[0].cast<int32_t>();
        f.date = t[1].cast<int32_t>();
        flightSpecs.push_back(f);
    }
    for (size_t i = 0; i < lineSpecs.size(); ++i) {
        const int64_t rows = static_cast<int64_t>(lineSpecs[i].endFid) - lineSpecs[i].startFid + 1;
        for (const Column& c : columns)
            if (firstRows[i] < 0 || firstRows[i] + rows > c.values.shape(0))
                throw py::value_error("a line's rows lie outside the values");
    }

    std::string name = output;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);

    gbnclient::Error error;
    {
        py::gil_scoped_release unlocked;
        std::unique_ptr<gbnclient::MemoryFile> file;
        error = gbnclient::MemoryFile::Create(name, fieldList, flightSpecs, lineSpecs, file);
        // a label is the field's comment, which the save writes as LABEL
        for (size_t f = 0; !error && f < columns.size(); ++f) {
            if (columns[f].label.empty()) continue;
            char fieldName[sizeof(_FieldAttribute::Name)];
            std::memcpy(fieldName, file->attributes()[f].Name, sizeof fieldName);
            std::string comment = columns[f].label;
            if (!plugin->entries().SetFieldComment(file->handle(), fieldName, &comment[0]))
                error = gbnclient::Error::Make(gbnclient::ErrorKind::Host, "the host refuses the label of a field");
        }
        for (size_t l = 0; !error && l < lineSpecs.size(); ++l) {
            for (size_t f = 0; !error && f < columns.size(); ++f) {
                const Column& c = columns[f];
                const int64_t rows = static_cast<int64_t>(lineSpecs[l].endFid) - lineSpecs[l].startFid + 1;
                const unsigned char* at = static_cast<const unsigned char*>(c.values.data()) + firstRows[l] * c.rowBytes;
                error = file->Write(l, f, lineSpecs[l].startFid, lineSpecs[l].endFid, at,
                                    static_cast<size_t>(rows * c.rowBytes));
            }
        }
        // the rules `gbn convert` follows: a temporary beside the output (the
        // symlink's target) renamed when whole with the output's mode, or
        // copied into a device or FIFO, which stays what it is
        gbnclient::OutputFile out;
        std::string why;
        if (!error && !out.Begin(output, {}, why)) error = gbnclient::Error::Make(gbnclient::ErrorKind::System, why);
        if (!error) error = file->Save(*plugin, out.path());
        if (!error && !out.Commit(why)) error = gbnclient::Error::Make(gbnclient::ErrorKind::System, why);
    }
    if (error)
        RaiseClient(error, output,
                    error.kind == gbnclient::ErrorKind::System || error.kind == gbnclient::ErrorKind::Host);
}

}  // namespace

void BindWriter(py::module_& m) {
    m.def("save", &Save, py::arg("output"), py::arg("fields"), py::arg("lines"), py::arg("flights"));
    m.def("plugin_path", &PluginPath);
    // For tests: the n-th write of a file through the host fails (0 disarms).
    m.def("_arm_write_fault", [](long n) { QXHost_ArmFault(QXFAULT_WRITE, n); }, py::arg("n"));
}

}  // namespace gbnpy
