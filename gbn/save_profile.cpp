// Saving any open host data file as a GBN file: the head, then the source's
// lines through the core writer, then the close. The source is read through
// its own data-file operations; nothing of it changes.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "gbn/core/writer.h"
#include "gbn/gbn_file.h"
#include "gbn/save_adapter.h"

// Texts shown when a save stops, as GBK.
// "测线 %d 字段 %s 的数据块过大: %lld 个值" and "... %lld 字节".
#define GBN_TEXT_BLOCK_VALUES \
    "\xB2\xE2\xCF\xDF %d \xD7\xD6\xB6\xCE %s \xB5\xC4\xCA\xFD\xBE\xDD\xBF\xE9\xB9\xFD\xB4\xF3: %lld \xB8\xF6\xD6\xB5"
#define GBN_TEXT_BLOCK_BYTES \
    "\xB2\xE2\xCF\xDF %d \xD7\xD6\xB6\xCE %s \xB5\xC4\xCA\xFD\xBE\xDD\xBF\xE9\xB9\xFD\xB4\xF3: %lld \xD7\xD6\xBD\xDA"
// "写入文件失败: %s" (the file cannot be written)
#define GBN_TEXT_WRITE_FAILED "\xD0\xB4\xC8\xEB\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC: %s"
// "读取源数据失败: 测线 %d" (the source's data of a line cannot be read)
#define GBN_TEXT_SOURCE_FAILED "\xB6\xC1\xC8\xA1\xD4\xB4\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC: \xB2\xE2\xCF\xDF %d"
// "字段 %s 的数值宽度无法转换: %d 字节" (a field's values are of a width its type cannot have)
#define GBN_TEXT_BAD_WIDTH \
    "\xD7\xD6\xB6\xCE %s \xB5\xC4\xCA\xFD\xD6\xB5\xBF\xED\xB6\xC8\xCE\xDE\xB7\xA8\xD7\xAA\xBB\xBB: %d \xD7\xD6\xBD\xDA"

namespace {

using gbn::core::LineSource;
using gbn::core::WriteError;
using gbn::core::WriterLine;
using gbn::core::WriteStatus;

const int64_t NO_MORE_LINES = -32767;

// The source's lines, flights and values, read through its data-file
// operations in the order the export needs them.
class HostLines final : public LineSource {
public:
    HostLines(COrvane& source, void* handle, _FieldAttribute* fields, QXWND window)
        : m_source(source), m_handle(handle), m_fields(fields), m_window(window) {
        std::memset(&m_line, 0, sizeof m_line);
    }

    Next NextLine(WriterLine& out) override {
        const bool got = m_source.RLineInd(m_first ? -1 : 0, m_line);
        m_first = false;
        // the end mark ends the walk however the fetch answered
        if (m_line.LineNo == NO_MORE_LINES) return Next::End;
        // a failed fetch that gives no end mark would otherwise repeat forever
        if (!got) return Next::Failed;

        const uint64_t packed = static_cast<uint64_t>(m_line.LineNo);
        int32_t number = 0, type = 0, third = 0;
        SplitIntLineNo(static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32), &number, &type, &third);
        // cleared, so that an unknown flight is written with no date
        _FlightIndex flight;
        std::memset(&flight, 0, sizeof flight);
        m_source.GetFlightInd(m_line.Flight, flight);
        m_source.SetIndOperate(1);

        out.head = gbn::core::WriterLineHeader(number, type, m_line.Flight, flight.Date);
        out.startFid = m_line.StartFid;
        out.endFid = m_line.EndFid;
        return Next::Line;
    }

    bool ReadValues(int channel, const WriterLine& line, void* out, size_t bytes) override {
        // the writer has checked that a block's bytes fit an int
        return m_source.RField(m_fields[channel], line.startFid, line.endFid, static_cast<int>(bytes), out);
    }

    void LineWritten(int64_t linesDone) override {
        ISetProgressBar(m_window, m_handle, static_cast<int>(linesDone), 0);
    }

private:
    COrvane& m_source;
    void* m_handle;
    _FieldAttribute* m_fields;
    QXWND m_window;
    _LineIndex m_line;
    bool m_first = true;
};

// One save's file and progress display, and how it ends.
class Save {
public:
    Save(CGBNFile& writer, void* source, const char* fileName) : m_writer(writer), m_source(source), m_name(fileName) {}

    void OpenProgress(COrvane& source) {
        m_writer.WinHandle = GetProfileWinHandle();
        int unused = 0;
        const int lines = source.GetNumberOfLines(unused);
        IInitProgressBar(m_writer.WinHandle, m_source, 0, lines, nullptr);
        m_progress = true;
    }

    // The file closed and the display with it; the close writes out what
    // the file still buffers, so it is checked too.
    bool Close() {
        const bool closed = QX_CloseFile(m_writer.FileHandle);
        m_writer.FileHandle = nullptr;
        if (m_progress) IEndProgressBar(m_writer.WinHandle, m_source);
        m_progress = false;
        return closed;
    }

    bool Finish() {
        if (Close()) return true;
        ReportWriteFailure();
        return false;
    }

    // Every way out before the file is whole: the user is told why, once,
    // and a short file is never a success.
    bool Fail(const WriteError& e, const _FieldAttribute* fields) {
        char message[512];
        // copied here: no allocation on the way out, memory may have run out
        char name[sizeof fields[0].Name + 1] = {};
        if (e.channel >= 0) std::memcpy(name, fields[e.channel].Name, sizeof fields[0].Name);
        switch (e.status) {
            case WriteStatus::NoMemory:
                Close();
                ReportError(e.code);
                return false;
            case WriteStatus::LineFailed:
                std::snprintf(message, sizeof message, GBN_TEXT_SOURCE_FAILED, static_cast<int>(e.line + 1));
                break;
            case WriteStatus::ValuesFailed:
                std::snprintf(message, sizeof message, GBN_TEXT_SOURCE_FAILED, e.lineNumber);
                break;
            case WriteStatus::TooManyValues:
            case WriteStatus::TooManyBytes:
                std::snprintf(message, sizeof message,
                              e.status == WriteStatus::TooManyValues ? GBN_TEXT_BLOCK_VALUES : GBN_TEXT_BLOCK_BYTES,
                              e.lineNumber, name, static_cast<long long>(e.size));
                break;
            case WriteStatus::BadChannel:
                std::snprintf(message, sizeof message, GBN_TEXT_BAD_WIDTH, name, fields[e.channel].TypeBytes);
                break;
            case WriteStatus::WriteFailed:
            case WriteStatus::Ok:
                std::snprintf(message, sizeof message, GBN_TEXT_WRITE_FAILED, m_name);
                break;
        }
        ReportErrorString(message);
        Close();
        return false;
    }

    void ReportWriteFailure() {
        char message[512];
        std::snprintf(message, sizeof message, GBN_TEXT_WRITE_FAILED, m_name);
        ReportErrorString(message);
    }

private:
    CGBNFile& m_writer;
    void* m_source;
    const char* m_name;
    bool m_progress = false;
};

}  // namespace

bool CGBNFile::SaveAsProfile(void* source, const char* fileName, int count, _FieldAttribute* fields,
                             _OutProfileForm& /*form*/) {
    COrvane* src = GetCurrentKDX(source);
    if (src == nullptr || !IsOutFieldValidity(source, count, fields)) return false;
    if (!QX_NewFile(&FileHandle, fileName, 514)) return false;
    Save save(*this, source, fileName);
    // the head written as WFileHead writes it, its failure told apart from
    // a want of memory
    std::vector<gbn::core::WriterChannel> channels;
    if (!WriterChannelsOf(*src, count, fields, channels)) return save.Fail(gbn::core::NoMemoryError(), fields);
    const WriteError head = WriteHostHead(FileHandle, *src, channels);
    if (!head.ok()) return save.Fail(head, fields);
    save.OpenProgress(*src);
    HostLines lines(*src, source, fields, WinHandle);
    QxFileSink sink(FileHandle);
    const WriteError written = gbn::core::WriteLines(sink, channels, lines);
    if (!written.ok()) return save.Fail(written, fields);
    return save.Finish();
}
