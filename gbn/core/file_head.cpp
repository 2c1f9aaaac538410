// The text header and the channel table: what a file says before its first line.
#include <cinttypes>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "gbn/core/detail/line_list.h"
#include "gbn/core/detail/read_window.h"
#include "gbn/core/detail/records.h"
#include "gbn/core/file.h"
#include "gbn/core/unique_names.h"

namespace gbn {
namespace core {

namespace {

// The text header from the start of the file; `headerBytes`: where the
// records begin.
bool ReadTextHeader(ByteSource& source, std::string& text, size_t& headerBytes, Error& error) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[GBN_HEADER_LIMIT]);
    // A file shorter than the limit gives a smaller count, and only that many bytes are handed to
    // the decoder, because the rest of the buffer is never initialised. A negative count is a
    // failed read; zero means there was nothing to read.
    const int64_t got = source.ReadAt(0, buffer.get(), GBN_HEADER_LIMIT);
    if (got < 0) {
        return Refuse(error, ERR_NOT_GBN, -1, -1, -1, "cannot read the start of the file");
    }
    if (got == 0) {
        return Refuse(error, ERR_NOT_GBN, -1, -1, -1, "the file is empty or cannot be read");
    }
    TextHeader header;
    switch (DecodeTextHeader(buffer.get(), static_cast<size_t>(got), header, headerBytes)) {
    case HeaderStatus::Ok: break;
    case HeaderStatus::NoSignature:
        return Refuse(error, ERR_NOT_GBN, 0, -1, -1, "the file does not begin with \"" GBN_SIGNATURE "\"");
    case HeaderStatus::NoTerminator:
        return Refuse(error, ERR_NOT_GBN, 0, -1, -1, "no header terminator 0x1A within the first %d bytes",
                      GBN_HEADER_LIMIT);
    case HeaderStatus::ZeroBeforeEnd:
        // In this case `headerBytes` holds the offset of the zero byte, not the length of the
        // header.
        return Refuse(error, ERR_NOT_GBN, static_cast<int64_t>(headerBytes), -1, -1,
                      "a zero byte at byte %u stands before the header terminator 0x1A", static_cast<unsigned>(headerBytes));
    }
    text = header.text;
    return true;
}

// A channel definition read whole at `at`, checked, as the host keeps it.
bool TakeDefinition(const unsigned char* record, int64_t bytes, int64_t at, int index, Channel& c, Error& error) {
    DecodeChannelDef(record, static_cast<size_t>(bytes), c.def);
    // Checked before the lookups below, since the type tables have entries for codes 0 to 5 only.
    if (c.def.gbnType < 0 || c.def.gbnType >= GBN_TYPE_COUNT) {
        // The precision in `%.31s` also bounds the read, so a name field without a closing zero
        // can still be printed.
        return Refuse(error, ERR_NOT_GBN, at, -1, index,
                      "channel %d (\"%.31s\", defined at byte %" PRId64 ") has data type code %d, not 0 to 5", index,
                      c.def.name, at, static_cast<int>(c.def.gbnType));
    }
    if (c.def.arrayWidth < 1 || c.def.arrayWidth > std::numeric_limits<int16_t>::max()) {
        return Refuse(error, ERR_NOT_GBN, at, -1, index,
                      "channel %d (\"%.31s\", defined at byte %" PRId64 ") has array width %d, not 1 to 32767", index,
                      c.def.name, at, static_cast<int>(c.def.arrayWidth));
    }
    c.rawName = UpToZero(c.def.name, sizeof c.def.name);
    c.gbnType = c.def.gbnType;
    c.hostType = GbnHostType(c.gbnType);
    c.valueBytes = GbnTypeBytes(c.gbnType);
    c.arrayWidth = c.def.arrayWidth;
    c.position = at;
    return true;
}

// Definitions and attributes from `pos` up to the first line header (or
// block), which `pos` is left at.
bool ReadChannelTable(ByteSource& source, int64_t& pos, std::vector<Channel>& channels, Error& error) {
    // Sized for an attribute, 193 bytes with its type byte, the longest of the three records
    // accepted here; definitions take 81 or 85.
    unsigned char record[GBN_ATTR_BYTES];
    for (;;) {
        const int64_t at = pos;
        // The type byte is read alone first, because the size of the record depends on it.
        if (!ReadRecord(source, at, record, 1).whole()) {
            return Refuse(error, ERR_NOT_GBN, at, -1, -1, "the file ends at byte %" PRId64 " before its first line header",
                          at);
        }
        const int type = record[0];
        // `pos` has not moved past the type byte, so the caller gets the offset of the record
        // itself.
        if (type == GBN_REC_LINE || type == GBN_REC_BLOCK) return true;
        if (type != GBN_REC_DEF_OLD && type != GBN_REC_DEF && type != GBN_REC_ATTR) {
            return Refuse(error, ERR_NOT_GBN, at, -1, -1, "unexpected %s (type %d) at byte %" PRId64 " in the channel table",
                          RecordName(type), type, at);
        }
        // An attribute belongs to the definition last read; without this test `channels.back()`
        // below would be called on an empty vector.
        if (type == GBN_REC_ATTR && channels.empty()) {
            return Refuse(error, ERR_ATTRIBUTE_FIRST, at, -1, -1,
                          "the channel attribute at byte %" PRId64 " comes before any channel definition", at);
        }
        // The body goes in behind the type byte already held: for type 4, 84 bytes from `at + 1`
        // make `record` the whole 85.
        const int64_t body = RecordBytes(type) - 1;
        if (!ReadRecord(source, at + 1, record + 1, static_cast<uint32_t>(body)).whole()) {
            // With three channels read, a cut attribute is reported against channel 2, which it
            // describes, and a cut definition against channel 3, which it would have become.
            return Refuse(error, ERR_NOT_GBN, at, -1, static_cast<int>(channels.size()) - (type == GBN_REC_ATTR ? 1 : 0),
                          "the %s at byte %" PRId64 " is cut short by the end of the file", RecordName(type), at);
        }
        pos += RecordBytes(type);
        if (type == GBN_REC_ATTR) {
            Attribute attr;
            DecodeAttribute(record, GBN_ATTR_BYTES, attr);
            char value[gbnoff::ATTR_VALUE_BYTES];
            const int slot = AttributeSlot(attr, value);
            // An attribute with a negative slot is passed over without an error, and a later one
            // for the same slot replaces the earlier value.
            if (slot >= 0) std::memcpy(channels.back().attributes[slot], value, sizeof value);
            continue;
        }
        Channel c;
        if (!TakeDefinition(record, body + 1, at, static_cast<int>(channels.size()), c, error)) return false;
        // Added only once its checks have passed, so the list's size is the next channel's index.
        channels.push_back(std::move(c));
    }
}

// The host finds a field by its name: a channel whose cleaned name is
// empty or already taken gets one of its own.
bool NameChannels(std::vector<Channel>& channels) {
    std::unordered_set<std::string> taken;
    for (size_t i = 0; i < channels.size(); ++i) {
        Channel& c = channels[i];
        // One byte longer than the 64 of a name field and zeroed, so that a full field still ends
        // in a zero. The loop below has no bound of its own and relies on `rawName` being no
        // longer than that.
        char name[gbnoff::DEF_NAME_BYTES + 1] = {};
        size_t n = 0;
        for (char ch : c.rawName)
            if (ch != ' ' && ch != '\t') name[n++] = ch;
        // Names are cut to 31 characters after the blanks are gone and before the test for
        // duplicates, so two long names that differ only further on count as the same.
        name[31] = 0;
        if (!MakeNameUnique(name, static_cast<int>(i), taken)) return false;  // for want of memory
        c.name = name;
    }
    return true;
}

}  // namespace

// Clears what an earlier file left, then reads the text header, the channel table and the names,
// in that order, as each step starts from the result of the one before. A failure can leave the
// members partly filled. The source is kept by pointer and IndexLines reads from it later, so it
// must outlive that use.
bool File::ReadHead(ByteSource& source, Error& error) {
    return OrNoMemory(error, [&]() -> bool {
        error.Clear();
        m_source = &source;
        // Dropped because IndexLines makes a window only when there is none, and an old one would
        // stay tied to the previous source.
        m_window.reset();
        m_loader.reset();
        m_headerText.clear();
        std::memset(m_date, 0, sizeof m_date);
        std::memset(m_time, 0, sizeof m_time);
        std::memset(m_database, 0, sizeof m_database);
        m_channels.clear();
        LineListWriter(m_lines).clear();
        m_flights.clear();
        m_dataOffset = m_fidBytes = m_rows = 0;

        size_t headerBytes = 0;
        if (!ReadTextHeader(source, m_headerText, headerBytes, error)) return false;
        LabelledValue(m_headerText.c_str(), "Date    :", m_date, sizeof m_date);
        LabelledValue(m_headerText.c_str(), "Time    :", m_time, sizeof m_time);
        LabelledValue(m_headerText.c_str(), "Database:", m_database, sizeof m_database);

        int64_t pos = static_cast<int64_t>(headerBytes);
        if (!ReadChannelTable(source, pos, m_channels, error)) return false;
        // Set only when the table has been read whole; IndexLines starts its walk from this
        // offset.
        m_dataOffset = pos;
        return NameChannels(m_channels) || NoMemory(error);
    });
}

}  // namespace core
}  // namespace gbn
