// The file as its callers see it: what Open gives and the places of its
// blocks. Each step of the open is in a file of its own: file_head.cpp
// (text header, channel table), record_format.cpp (the first line's
// formats), line_walk.cpp and region_walker.cpp (the walk over lines),
// line_index.cpp (lines, flights, the regions' hand-off), loader.cpp (the
// load), read_window.cpp (the cache over the byte source).
#include "gbn/core/file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "gbn/core/detail/line_walk.h"
#include "gbn/core/detail/read_window.h"
#include "gbn/core/detail/records.h"

namespace gbn {
namespace core {

// Wider than any line's 32-bit fids, so clamping it to a line gives the whole line.
const FidRange AllFids = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

// Text longer than the buffer is cut and still terminated. Position, line and channel are not
// touched here; Fail sets them after this call.
void Error::Set(int c, const char* format, ...) {
    code = c;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
}

std::string Channel::Attribute(int slot) const {
    if (slot < 0 || slot >= ATTR_SLOTS) return std::string();
    return UpToZero(attributes[slot], sizeof attributes[slot]);
}

// Defined here, where ReadWindow is a complete type, because the owning pointer m_window needs
// that to destroy it.
File::File() = default;
File::~File() = default;

std::string File::UpToZero(const char* p, size_t n) { return core::UpToZero(p, n); }

// A failed step stops the ones after it, so the Error still holds that step's message; each step
// clears it on entry.
bool File::Open(ByteSource& source, Error& error, const OpenOptions& options) {
    return ReadHead(source, error) && ReadRecordFormat(error) && IndexLines(error, options);
}

int64_t File::BlockPosition(int line, int channel) const {
    // every block of an indexed line holds exactly its fids' values, so
    // where each begins follows from the line's rows
    if (channel < 0 || static_cast<size_t>(channel) >= m_layout.size()) return -1;
    if (line < 0 || static_cast<size_t>(line) >= m_lines.size()) return -1;
    const Line& l = m_lines[static_cast<size_t>(line)];
    // For channel 2 with 10 rows and 16 bytes per fid before it, the block begins 160 value bytes
    // and two block headers after the line header.
    return l.position + GBN_LINE_BYTES + static_cast<int64_t>(channel) * GBN_BLOCK_HEAD_BYTES +
           l.rows * m_layout[static_cast<size_t>(channel)].bytesBefore;
}

// Clamps the range as Loader::Load does, so the result tells how much room a destination needs. A
// line with fids 100 to 129 and a range of 120 to 200 give 10 fids times the channel's values per
// fid; no overlap gives 0.
int64_t File::ValueCount(int line, int channel, FidRange range) const {
    if (line < 0 || static_cast<size_t>(line) >= m_lines.size() || channel < 0 ||
        static_cast<size_t>(channel) >= m_channels.size())
        return 0;
    const Line& l = m_lines[static_cast<size_t>(line)];
    const int64_t first = range.first > l.startFid ? range.first : l.startFid;
    const int64_t last = range.last < l.endFid ? range.last : l.endFid;
    return last < first ? 0 : (last - first + 1) * m_channels[static_cast<size_t>(channel)].ValuesPerFid();
}

}  // namespace core
}  // namespace gbn
