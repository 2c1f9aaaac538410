// The GBN file of a scanned CSV, written by the format core's writer from
// the values the scan kept, line after line: the same bytes the plug-in's
// save of the host's data file writes, without the data file in between.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/csv_convert.h"
#include "cli/text.h"
#include "client/text_codes.h"
#include "exchange/file_sink.h"
#include "gbn/core/writer.h"

namespace {

class KeptLines final : public gbn::core::LineSource {
public:
    KeptLines(const CsvScan& scan, const std::vector<gbnclient::FieldSpec>& fields) : m_scan(scan), m_fields(fields) {}

    Next NextLine(gbn::core::WriterLine& out) override {
        const std::vector<CsvLine>& lines = m_scan.lines();
        if (m_next > 0) m_row += int64_t(lines[m_next - 1].endFid) - lines[m_next - 1].startFid + 1;
        if (m_next == lines.size()) return Next::End;
        const CsvLine& l = lines[m_next++];
        // a line header holds its flight's date, as the data file gives it
        const auto flight = m_scan.flights().find(l.flight);
        const int32_t date = flight == m_scan.flights().end() ? 0 : flight->second;
        out.head = gbn::core::WriterLineHeader(l.number, l.type, l.flight, date);
        out.startFid = l.startFid;
        out.endFid = l.endFid;
        return Next::Line;
    }

    bool ReadValues(int channel, const gbn::core::WriterLine& line, void* out, size_t bytes) override {
        if (channel < 0 || static_cast<size_t>(channel) >= m_fields.size()) return false;
        const gbnclient::FieldSpec& f = m_fields[static_cast<size_t>(channel)];
        const int64_t fids = int64_t(line.endFid) - line.startFid + 1;
        const uint64_t want = static_cast<uint64_t>(fids) * static_cast<uint64_t>(f.hitsPerFid) *
                              static_cast<uint64_t>(f.channels) * static_cast<uint64_t>(HostTypeBytes(f.hostType));
        return want == bytes &&
               m_scan.kept().Read(static_cast<size_t>(channel), m_row, fids, f.hostType, static_cast<unsigned char*>(out));
    }

private:
    const CsvScan& m_scan;
    const std::vector<gbnclient::FieldSpec>& m_fields;
    size_t m_next = 0;
    int64_t m_row = 0;  // the first row of the line at hand
};

// The clock as the plug-in reads it for a save: local time, once.
gbn::core::HeaderStamp StampNow(const std::string& source) {
    const std::time_t now = std::time(nullptr);
    std::tm t;
#if defined(_WIN32)
    const bool got = localtime_s(&t, &now) == 0;
#else
    const bool got = localtime_r(&now, &t) != nullptr;
#endif
    if (!got) std::memset(&t, 0, sizeof t);
    // the host gives a data file's name in at most 255 bytes
    return gbn::core::StampAt(t, source.substr(0, 255));
}

}  // namespace

bool WriteKept(CsvScan& scan, const std::string& path, std::string& why) {
    const std::vector<gbnclient::FieldSpec> fields = scan.FieldSpecs();
    std::vector<gbn::core::WriterChannel> channels;
    for (const gbnclient::FieldSpec& f : fields) {
        gbn::core::WriterChannel c;
        // the scan has refused a name the host's code page cannot hold
        if (!gbnclient::Utf8ToGbk(f.name, c.name)) return why = "field name " + Shown(f.name) + " cannot be stored", false;
        c.hostType = f.hostType;
        c.valueBytes = HostTypeBytes(f.hostType);
        c.hitsPerFid = f.hitsPerFid;
        c.arrayWidth = f.channels;
        c.showWidth = f.showWidth;
        c.showDecimals = f.showDecimals;
        c.classCode = f.classCode;
        channels.push_back(c);
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return why = std::strerror(errno), false;
    // the head comes a record at a time
    std::setvbuf(file, nullptr, _IOFBF, size_t(1) << 20);
    gbn::exchange::FileSink sink(file);
    KeptLines lines(scan, fields);
    const std::string source = scan.input() == "-" ? scan.name() : scan.input();
    const gbn::core::WriteError e = gbn::core::WriteFile(sink, StampNow(source), channels, lines);
    const int closeErrno = std::fclose(file) == 0 ? 0 : errno;
    if (!e.ok()) {
        if (e.status == gbn::core::WriteStatus::WriteFailed && sink.error() != 0) why = std::strerror(sink.error());
        else why = e.text.empty() ? "the writer failed" : e.text;
        return false;
    }
    if (closeErrno != 0) return why = std::strerror(closeErrno), false;
    return true;
}
