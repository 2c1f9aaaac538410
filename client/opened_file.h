// A GBN file opened through the plug-in, and what the host holds of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "client/errors.h"
#include "host/records.h"

namespace gbnclient {

class Plugin;

struct Field {
    int index = 0;         // in the host's field list
    std::string name;      // UTF-8
    std::string label;     // UTF-8: the host's comment, from the channel's LABEL
    _FieldAttribute attr;  // as the host gives it (name in GBK)
    int values = 0;        // per fid: hits times channels
    int64_t rowBytes = 0;  // bytes of one fid
};

struct Line {
    size_t index = 0;  // in lines(), which is the host's order
    int64_t lineNo = 0;  // the host's packed line number
    int32_t number = 0;
    int32_t type = 0;
    int32_t flight = 0;
    int32_t date = 0;  // yyyymmdd, of the line's flight; 0 when it has none
    int32_t startFid = 0;
    int32_t endFid = 0;
    int32_t startRow = 0;  // rows of the host's store
    int32_t endRow = 0;
    int64_t fids() const { return static_cast<int64_t>(endFid) - startFid + 1; }
};

struct Flight {
    int32_t flight = 0;
    int32_t date = 0;  // yyyymmdd
    int32_t startFid = 0;
    int32_t endFid = 0;
};

// The values of one field over one line where they lie in the host's store:
// `fids` rows of `valuesPerFid` values of `hostType`, `typeBytes` each. It
// holds until the file is changed or closed.
struct ColumnView {
    const unsigned char* data = nullptr;
    int64_t fids = 0;
    int valuesPerFid = 0;
    int hostType = 0;
    int typeBytes = 0;
    int64_t bytes() const { return fids * valuesPerFid * typeBytes; }
};

// Host type code of a C++ value type: int8_t 1, uint8_t 2, ... double 18.
template <class T>
constexpr int HostTypeOf() {
    static_assert(std::is_arithmetic<T>::value, "values are numbers");
    if (std::is_floating_point<T>::value) return sizeof(T) == 4 ? 17 : 18;
    const int signedCode = sizeof(T) == 1 ? 1 : sizeof(T) == 2 ? 3 : sizeof(T) == 4 ? 5 : 7;
    return std::is_signed<T>::value ? signedCode : signedCode + 1;
}

class OpenedFile {
public:
    ~OpenedFile();  // closes the file
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Closes the file now; later calls fail. An error when the host refuses.
    Error Close();

    const std::string& path() const { return m_path; }
    // The data-file handle the host registered the file under.
    void* handle() const { return m_handle; }

    // Every named field, in the host's order.
    const std::vector<Field>& fields() const { return m_fields; }
    const std::vector<Flight>& flights() const { return m_flights; }
    // Every line, in the host's order, walked once the first time asked.
    const std::vector<Line>& lines();

    // The field of that name (UTF-8); NotFound "no field named NAME".
    Error FindField(const std::string& name, const Field*& out) const;
    // Lines of that number, and of that type unless `anyType`.
    std::vector<const Line*> FindLines(int32_t number, bool anyType, int32_t type);

    // Values of fids `first` to `last` of `line`, in storage order (fid, hit,
    // channel), converted to `hostType`; `out` takes exactly their bytes.
    // The fids must lie in the line.
    Error Read(const Line& line, const Field& field, int32_t first, int32_t last, int hostType, void* out,
               size_t outBytes);
    // The same into a vector of the value type, resized to fit.
    template <class T>
    Error Read(const Line& line, const Field& field, int32_t first, int32_t last, std::vector<T>& out) {
        std::vector<T> values;
        if (Error e = Sized(line, field, first, last, values)) return e;
        if (Error e = Read(line, field, first, last, HostTypeOf<T>(), values.data(), values.size() * sizeof(T)))
            return e;
        out.swap(values);
        return Error();
    }
    // Values in the field's own type, as bytes.
    Error ReadStored(const Line& line, const Field& field, int32_t first, int32_t last,
                     std::vector<unsigned char>& out);

    // Where the field's values of a line lie in the host's store, without a
    // copy; NotFound when the host keeps them in no column it shows.
    Error View(const Line& line, const Field& field, ColumnView& out);

    // Saves these fields of this file as a new GBN file (Plugin::Save).
    Error Save(const std::string& output, const std::vector<Field>& fields);

    // The host reads the values of its current line, which the client moves
    // and keeps track of. A caller that moves it through the entry points
    // (RLineInd) on this file's handle says so here.
    void ForgetCurrentLine() { m_current = -1; }

private:
    friend class Plugin;
    OpenedFile(std::shared_ptr<const Plugin> plugin, std::string path, void* handle);
    Error LoadFields();
    // Makes `line` the host's current line, which the reads address.
    Error MakeCurrent(const Line& line);
    Error CheckRead(const Line& line, const Field& field, int32_t first, int32_t last) const;
    template <class T>
    Error Sized(const Line& line, const Field& field, int32_t first, int32_t last, std::vector<T>& values) {
        if (Error e = CheckRead(line, field, first, last)) return e;
        values.resize(static_cast<size_t>((static_cast<int64_t>(last) - first + 1) * field.values));
        return Error();
    }

    std::shared_ptr<const Plugin> m_plugin;
    std::string m_path;
    void* m_handle = nullptr;
    std::vector<Field> m_fields;
    std::vector<Flight> m_flights;
    std::vector<Line> m_lines;
    bool m_walked = false;
    // the first line of each packed number: only those can be asked for by it
    std::unordered_map<int64_t, size_t> m_firstOfNumber;
    int64_t m_current = -1;  // the host's current line as far as known; -1 unknown
};

}  // namespace gbnclient
