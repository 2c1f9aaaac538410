// Builds GBN files for tests from record fields, so fixtures say what they
// hold instead of being hex dumps.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gbntest {

using Bytes = std::vector<unsigned char>;

// Little-endian bytes of a run of values.
template <class T>
Bytes ValuesLE(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    for (size_t i = 0; i < values.size(); ++i) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &values[i], sizeof(T));
        for (size_t b = 0; b < sizeof(T); ++b) out[i * sizeof(T) + b] = raw[b];  // tests run little-endian
    }
    return out;
}

class GbnBuilder {
public:
    // The text header: `text` then the terminator 0x1A. The default has the
    // labelled Date, Time and Database lines a writer puts there.
    GbnBuilder& Header(const std::string& text = DefaultHeaderText());
    static std::string DefaultHeaderText();

    GbnBuilder& Raw(const Bytes& bytes);
    GbnBuilder& Byte(unsigned char b);

    // Channel definitions: the old form (type 1) and the array form (type 4).
    GbnBuilder& Def(const std::string& name, int32_t gbnType, int32_t showWidth = 10, int32_t showDecimals = 2,
                    int32_t reserved = 0);
    GbnBuilder& DefArray(const std::string& name, int32_t gbnType, int32_t arrayWidth, int32_t showWidth = 10,
                         int32_t showDecimals = 2, int32_t reserved = 0);
    // A channel attribute with the keyword at the start of the body.
    GbnBuilder& Attr(const std::string& keyword, const std::string& value);
    // An attribute record with the 192-byte body given whole.
    GbnBuilder& AttrBody(const Bytes& body);

    GbnBuilder& Line(int32_t line, int32_t version, int32_t type, int32_t flight, int32_t year, int32_t month,
                     int32_t day);
    // A data block: header, then the value bytes as given.
    GbnBuilder& Block(int32_t channel, int32_t gbnType, double startFid, double increment, int32_t count,
                      const Bytes& values);
    template <class T>
    GbnBuilder& Block(int32_t channel, int32_t gbnType, double startFid, double increment,
                      const std::vector<T>& values) {
        return Block(channel, gbnType, startFid, increment, static_cast<int32_t>(values.size()), ValuesLE(values));
    }
    GbnBuilder& End();

    const Bytes& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    void PutI32(int32_t v);
    void PutF64(double v);
    void PutText(const std::string& text, size_t width);
    Bytes m_bytes;
};

// A directory of its own for one test, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& name) const;
    std::string Write(const std::string& name, const Bytes& bytes) const;
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
};

Bytes ReadFileBytes(const std::string& path);
// A file's bytes as text, and text written as a file's bytes.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// The names in a directory, sorted.
std::vector<std::string> Entries(const std::string& dir);

}  // namespace gbntest
