#include "cli/csv.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {
const size_t READ_BYTES = 1 << 20;
}

CsvReader::~CsvReader() {
    if (m_file) std::fclose(m_file);
}

bool CsvReader::Open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "rb");
    if (m_file == nullptr) {
        m_error = std::strerror(errno);
        return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    m_size = ec ? 0 : static_cast<int64_t>(size);
    m_buffer.resize(READ_BYTES);
    if (!Fill()) return !m_error.empty() ? false : true;
    // a byte-order mark is not part of the first column's name
    if (m_end - m_pos >= 3 && std::memcmp(m_buffer.data() + m_pos, "\xEF\xBB\xBF", 3) == 0) {
        m_pos += 3;
        m_consumed += 3;
    }
    return true;
}

bool CsvReader::Fill() {
    if (m_eof) return false;
    m_pos = 0;
    m_end = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
    if (m_end == 0) {
        m_eof = true;
        if (std::ferror(m_file)) m_error = "read error";
        return false;
    }
    return true;
}

bool CsvReader::Next(std::vector<std::string_view>& cells) {
    for (;;) {
        m_record.clear();
        m_bounds.clear();
        m_recordLine = m_line;
        bool quoted = false, anything = false, ended = false;
        while (!ended) {
            if (m_pos == m_end && !Fill()) break;
            const char c = m_buffer[m_pos++];
            ++m_consumed;
            anything = true;
            if (quoted) {
                if (c == '"') {
                    // a doubled quote stands for one; anything else closes the quotes
                    if (m_pos == m_end && !Fill()) {
                        quoted = false;
                        continue;
                    }
                    if (m_buffer[m_pos] == '"') {
                        m_record += '"';
                        ++m_pos;
                        ++m_consumed;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++m_line;
                    m_record += c;
                }
                continue;
            }
            switch (c) {
            case '"': quoted = true; break;
            case ',': m_bounds.push_back(m_record.size()); break;
            case '\r': break;
            case '\n': ++m_line; ended = true; break;
            default: m_record += c;
            }
        }
        if (!m_error.empty()) return false;
        if (quoted) {
            m_error = "a quoted cell is not closed";
            return false;
        }
        if (!anything) return false;
        // blank lines hold no record
        if (m_record.empty() && m_bounds.empty()) {
            if (ended) continue;
            return false;
        }
        cells.clear();
        size_t start = 0;
        for (size_t bound : m_bounds) {
            cells.emplace_back(m_record.data() + start, bound - start);
            start = bound;
        }
        cells.emplace_back(m_record.data() + start, m_record.size() - start);
        return true;
    }
}
