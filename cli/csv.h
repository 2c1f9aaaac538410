// A CSV file read record by record, so that a file of any size streams,
// and the checks of what its cells say against what a file would hold.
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
    // Reads `file` from its start, leaving it open: for a spooled standard input.
    bool Attach(std::FILE* file);
    // Cells are cut at `delimiter` (',' until set).
    void SetDelimiter(char delimiter) { m_delimiter = delimiter; }
    // The delimiter the header line uses: of comma, semicolon and tab the
    // one it holds most often outside quotes, comma when it holds none.
    // Call before the first Next.
    char DetectDelimiter();
    // The next record; the cells stay valid until the next call. False at
    // the end of the file or on an error (then error() is not empty).
    bool Next(std::vector<std::string_view>& cells);

    // Reads on from byte `offset` of the file (not of a gzip input), whose
    // line there is `line`.
    bool Seek(int64_t offset, int64_t line);
    bool compressed() const { return m_gz != nullptr; }
    std::FILE* file() const { return m_file; }
    // The line the next record starts on.
    int64_t nextLine() const { return m_line; }
    // 1-based number of the line of the file the last record started on.
    int64_t lineNumber() const { return m_recordLine; }
    // Of the file as stored: for a gzip input, the compressed bytes read.
    int64_t bytesRead() const;
    int64_t size() const { return m_size; }
    const std::string& error() const { return m_error; }

private:
    bool Start();
    bool Refuse(const char* why) { return m_error = why, false; }
    size_t Read(char* into, size_t bytes);
    bool Fill();
    bool More();
    bool NextQuoted(std::vector<std::string_view>& cells);

    std::FILE* m_file = nullptr;
    bool m_owned = true;
    char m_delimiter = ',';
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
    void* m_gz = nullptr;  // a gzFile, when the input is gzip-compressed
};

// A name or a cell as a message shows it: backslash, NUL and control bytes
// escaped as `ls` does ("\\", "\n", "\001"), so none reaches the terminal raw.
std::string Shown(std::string_view text);

// Whether the number `text` (decimal, or nan/inf) keeps its value as
// `stored`, the value it parsed to: any real does ("0.10000000000000001"
// is the double 0.1), but not a finite number that became infinite or
// zero, nor an integer written as digits that the type rounds (16777217 as
// 16777216.0f).
bool KeepsValue(std::string_view text, double stored);
bool KeepsValue(std::string_view text, float stored);
