/*
 * Lays out GBN files in memory, record by record, and gives tests the disk helpers to store and
 * read them. A record method appends its type byte and little-endian fields to m_bytes and returns
 * the builder, so the order of calls is the order in the file. Nothing is checked on the way,
 * which lets a test build damaged files too. TempDir owns a directory on disk and turns names into
 * paths inside it.
 */
#include "support/gbn_builder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace gbntest {

std::string GbnBuilder::DefaultHeaderText() {
    return "OASIS BINARY DATABASE\r\n\r\n"
           "   Date    : 2012/04/04          \r\n"
           "   Time    : 08:54:17            \r\n"
           "   Database: survey.gdb\r\n"
           "   User    : super\r\n"
           "   Server  : survey.gdb : super\r\n\r\n" +
           std::string(80, '-') + "\r\n";
}

GbnBuilder& GbnBuilder::Header(const std::string& text) {
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_bytes.push_back(0x1A);
    return *this;
}

GbnBuilder& GbnBuilder::Raw(const Bytes& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

GbnBuilder& GbnBuilder::Byte(unsigned char b) {
    m_bytes.push_back(b);
    return *this;
}

// The unsigned copy keeps the bit pattern and shifts without sign extension: 300 goes out as 2C 01
// 00 00, -1 as four FF bytes.
void GbnBuilder::PutI32(int32_t v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<unsigned char>(u >> (8 * i)));
}

void GbnBuilder::PutF64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) m_bytes.push_back(static_cast<unsigned char>(u >> (8 * i)));
}

// Exactly `width` bytes go out: short text is filled up with zeros, long text is cut, and text
// that fills the field has no zero after it.
void GbnBuilder::PutText(const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) m_bytes.push_back(i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
}

// `reserved` is the last parameter but is written before the two display fields. The record takes
// 1 + 64 + 4 * 4 = 81 bytes.
GbnBuilder& GbnBuilder::Def(const std::string& name, int32_t gbnType, int32_t showWidth, int32_t showDecimals,
                            int32_t reserved) {
    m_bytes.push_back(1);
    PutText(name, 64);
    PutI32(gbnType);
    PutI32(reserved);
    PutI32(showWidth);
    PutI32(showDecimals);
    return *this;
}

GbnBuilder& GbnBuilder::DefArray(const std::string& name, int32_t gbnType, int32_t arrayWidth, int32_t showWidth,
                                 int32_t showDecimals, int32_t reserved) {
    m_bytes.push_back(4);
    PutText(name, 64);
    PutI32(gbnType);
    PutI32(arrayWidth);
    PutI32(reserved);
    PutI32(showWidth);
    PutI32(showDecimals);
    return *this;
}

GbnBuilder& GbnBuilder::Attr(const std::string& keyword, const std::string& value) {
    m_bytes.push_back(5);
    PutText(keyword, 64);
    PutText(value, 128);
    return *this;
}

// Padded or cut to 192 bytes, the same body size as Attr's 64 + 128.
GbnBuilder& GbnBuilder::AttrBody(const Bytes& body) {
    m_bytes.push_back(5);
    for (size_t i = 0; i < 192; ++i) m_bytes.push_back(i < body.size() ? body[i] : 0);
    return *this;
}

GbnBuilder& GbnBuilder::Line(int32_t line, int32_t version, int32_t type, int32_t flight, int32_t year,
                             int32_t month, int32_t day) {
    m_bytes.push_back(2);
    for (int32_t v : {line, version, type, flight, year, month, day}) PutI32(v);
    return *this;
}

// `count` is written as given and not compared with `values`, so a block can claim more than it
// carries.
GbnBuilder& GbnBuilder::Block(int32_t channel, int32_t gbnType, double startFid, double increment, int32_t count,
                              const Bytes& values) {
    m_bytes.push_back(3);
    PutI32(channel);
    PutI32(gbnType);
    PutF64(startFid);
    PutF64(increment);
    PutI32(count);
    return Raw(values);
}

GbnBuilder& GbnBuilder::End() { return Byte(0); }

TempDir::TempDir() {
    std::random_device rd;
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto dir = base / ("gbntest-" + std::to_string(rd()) + std::to_string(attempt));
        // False means the name is taken or the call failed; either way the next attempt tries
        // another name.
        if (std::filesystem::create_directory(dir, ec)) {
            m_dir = dir.string();
            return;
        }
    }
    std::fprintf(stderr, "cannot make a temporary directory\n");
    std::abort();
}

// File system errors go to `ec`, since an exception leaving a destructor would end the program.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::string TempDir::Path(const std::string& name) const { return (std::filesystem::path(m_dir) / name).string(); }

// The stream closes on return, so the bytes are flushed before the caller opens the path.
std::string TempDir::Write(const std::string& name, const Bytes& bytes) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A file that cannot be opened reads as empty.
Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A directory that cannot be read gives an empty list. Iteration order is unspecified, hence the
// sort.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace gbntest
