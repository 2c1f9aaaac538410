// A CSV file read record by record, so that a file of any size streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class CsvReader {
public:
    CsvReader() = default;
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    bool Open(const std::string& path);
    // The next record; the cells stay valid until the next call. False at
    // the end of the file or on an error (then error() is not empty).
    bool Next(std::vector<std::string_view>& cells);

    // 1-based number of the line of the file the last record started on.
    int64_t lineNumber() const { return m_recordLine; }
    int64_t bytesRead() const { return m_consumed; }
    int64_t size() const { return m_size; }
    const std::string& error() const { return m_error; }

private:
    bool Fill();

    std::FILE* m_file = nullptr;
    std::vector<char> m_buffer;
    size_t m_pos = 0;
    size_t m_end = 0;
    bool m_eof = false;
    int64_t m_consumed = 0;
    int64_t m_size = 0;
    int64_t m_line = 1;
    int64_t m_recordLine = 0;
    std::string m_record;
    std::vector<size_t> m_bounds;
    std::string m_error;
};
