// gbn._gbn.aseg_import and aseg_export: ASEG-GDF2 through the same module
// as `gbn convert`, its errors handed to the Python layer as values.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "exchange/aseg.h"
#include "exchange/file_sink.h"
#include "python/src/aseg.h"

namespace py = pybind11;
namespace ex = gbn::exchange;

namespace gbnpy {
namespace {

// (notes, None) or (notes, (file, record, first column, last column, text))
py::tuple Outcome(const std::vector<std::string>& notes, const ex::AsegError* error) {
    py::list n;
    for (const std::string& t : notes) n.append(py::str(t));
    // A null error means success. The notes go out in both cases, so those gathered before a
    // failure still reach the caller.
    if (error == nullptr) return py::make_tuple(n, py::none());
    return py::make_tuple(n, py::make_tuple(py::str(error->file), error->record, error->firstColumn, error->lastColumn,
                                            py::str(error->text)));
}

py::tuple Import(const std::string& input, const std::string& output, const std::string& dfn, const std::string& line,
                 const std::string& flight, const std::string& date, const std::string& fid, bool lossy) {
    std::vector<std::string> notes;
    ex::AsegError error;
    std::string datPath, dfnPath;
    bool ok = false;
    {
        // The arguments are already C++ values, and notes and errors stay so inside this block, so
        // other Python threads can run during the whole import. The closing brace takes the
        // interpreter back.
        py::gil_scoped_release free;
        auto note = [&](const std::string& t) { notes.push_back(t); };
        ex::AsegImportOptions options;
        options.line = line, options.flight = flight, options.date = date, options.fid = fid, options.lossy = lossy;
        gbn::core::HeaderStamp stamp;
        const std::time_t now = std::time(nullptr);
        std::tm t = {};
        // localtime_r fills this call's own tm; the shared one of localtime could be overwritten
        // by another thread while the interpreter is released.
        localtime_r(&now, &t);
        stamp = gbn::core::StampAt(t, input);
        ex::AsegImport import;
        // FindAsegPair fills in both paths, and && keeps Scan from running when it fails. The
        // output is opened only after a successful scan, because "wb" empties an existing file at
        // once.
        ok = ex::FindAsegPair(input, dfn, datPath, dfnPath, error) && import.Scan(datPath, dfnPath, options, note, error);
        if (ok) {
            std::FILE* f = std::fopen(output.c_str(), "wb");
            if (f == nullptr) {
                error.file = output;
                error.text = "cannot be written";
                ok = false;
            } else {
                ex::FileSink sink(f);
                ok = import.Write(sink, stamp, error);
                // fclose writes out what stdio still buffers, so a full disk may show only here.
                // It stands before ok in the test so that the file is closed even after a failed
                // Write, whose error is then kept.
                if (std::fclose(f) != 0 && ok) {
                    error.file = output;
                    error.text = "cannot be written";
                    ok = false;
                }
                // Must follow the close: only then have all bytes left stdio's buffer for a reader
                // that opens the file by name.
                ok = ok && import.CheckWritten(output, error);
            }
        }
    }
    // Python's objects only once the interpreter is held again
    return Outcome(notes, ok ? nullptr : &error);
}

py::tuple Export(const std::string& input, const std::string& dat, const std::string& dfn, const std::string& des,
                 const std::string& null, const std::map<std::string, int>& decimals, const std::vector<std::string>& fields,
                 bool lossy) {
    std::vector<std::string> notes;
    ex::AsegError error;
    bool ok = false;
    {
        py::gil_scoped_release free;
        auto note = [&](const std::string& t) { notes.push_back(t); };
        ex::AsegExportOptions options;
        options.null = null, options.decimals = decimals, options.fields = fields, options.lossy = lossy;
        gbn::core::FileSource source;
        std::FILE* files[3] = {std::fopen(dat.c_str(), "wb"), std::fopen(dfn.c_str(), "wb"), std::fopen(des.c_str(), "wb")};
        if (!source.Open(input)) {
            error.file = input;
            error.text = "cannot be read";
        } else if (files[0] == nullptr || files[1] == nullptr || files[2] == nullptr) {
            // Names the first that failed in the order dat, dfn, des: if dat opened and the other
            // two did not, the error names dfn.
            error.file = files[0] == nullptr ? dat : files[1] == nullptr ? dfn : des;
            error.text = "cannot be written";
        } else {
            // The sinks are handed over as dfn, dat, des, which is not the order of files.
            ex::FileSink sDat(files[0]), sDfn(files[1]), sDes(files[2]);
            ok = ex::ExportAseg(source, input, options, {&sDfn, &sDat, &sDes}, note, error);
        }
        // Reached on every branch above, so outputs that did open are closed even when the source
        // or another output could not be. With fclose tested before ok, an earlier failure does
        // not stop the remaining closes.
        for (std::FILE* f : files)
            if (f != nullptr && std::fclose(f) != 0 && ok) {
                error.file = dat;
                error.text = "cannot be written";
                ok = false;
            }
    }
    return Outcome(notes, ok ? nullptr : &error);
}

}  // namespace

// Arguments left out in Python arrive as empty strings or containers, never as None.
void BindAseg(py::module_& m) {
    m.def("aseg_import", &Import, py::arg("input"), py::arg("output"), py::arg("dfn") = "", py::arg("line") = "",
          py::arg("flight") = "", py::arg("date") = "", py::arg("fid") = "", py::arg("lossy") = false,
          "an ASEG-GDF2 pair (the .dat or the .dfn) into a new GBN file at output: (notes, error or None)");
    m.def("aseg_export", &Export, py::arg("input"), py::arg("dat"), py::arg("dfn"), py::arg("des"), py::arg("null") = "",
          py::arg("decimals") = std::map<std::string, int>(), py::arg("fields") = std::vector<std::string>(),
          py::arg("lossy") = false, "a GBN file as an ASEG-GDF2 .dat, .dfn and .des: (notes, error or None)");
}

}  // namespace gbnpy
