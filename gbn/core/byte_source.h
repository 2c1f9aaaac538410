// Where the format core reads its bytes: a file, the host's file services,
// a buffer in memory. Reads are by absolute position, so a reader keeps no
// file position of its own and a caller may share one source among readers
// that take turns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace gbn {
namespace core {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `count` bytes at `pos` into `out`. Gives the number read,
    // fewer than asked only at the end of the source, or -1 when the read
    // failed (which is not the end).
    virtual int64_t ReadAt(int64_t pos, void* out, int64_t count) = 0;
};

// A file read through the standard library; positions past 4 GiB work on
// Linux and on 32-bit Windows.
class FileSource final : public ByteSource {
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // False when the file cannot be opened for reading.
    bool Open(const std::string& path);
    void Close();
    bool is_open() const { return m_file != nullptr; }
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override;

private:
    std::FILE* m_file = nullptr;
    int64_t m_pos = -1;  // where the stream stands; -1 when unknown
};

// Bytes held in memory; the caller keeps them alive.
class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, size_t size) : m_data(static_cast<const unsigned char*>(data)), m_size(size) {}
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override;

private:
    const unsigned char* m_data;
    size_t m_size;
};

// Counts what passes through another source, so a test can tell how much
// of a file a read really touched.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(ByteSource& inner) : m_inner(inner) {}
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override;

    int64_t bytes() const { return m_bytes; }
    int64_t reads() const { return m_reads; }
    void Reset() { m_bytes = m_reads = 0; }

private:
    ByteSource& m_inner;
    int64_t m_bytes = 0;
    int64_t m_reads = 0;
};

}  // namespace core
}  // namespace gbn
