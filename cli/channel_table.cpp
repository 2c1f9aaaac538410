/*
 * Reads the channel table of a GBN file and rewrites the file with other attribute records. The
 * reader walks the records after the text header and notes where the table starts and ends. The
 * rewrite uses these two offsets to copy the bytes before and after the table, and encodes the
 * table between them anew. The input is opened only for reading; a finished temporary takes its
 * place as the last step.
 */
#include "cli/channel_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/save_file.h"
#include "gbn/core/format.h"

namespace {

struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
// unique_ptr doesn't call its deleter on null, so a failed fopen can be held here too.
typedef std::unique_ptr<std::FILE, Closer> File;

bool ReadAt(std::FILE* f, int64_t at, unsigned char* out, size_t n) {
    return std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// Compares whole structs, so bytes after a text's terminator count as well, and the same records
// in another order are a difference.
bool SameRecords(const std::vector<gbn::core::Attribute>& a, const std::vector<gbn::core::Attribute>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
    return true;
}

}  // namespace

bool ReadChannelTable(const std::string& path, ChannelTable& out, std::string& why) {
    out = ChannelTable();
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return why = std::strerror(errno), false;
    std::vector<unsigned char> head(GBN_HEADER_LIMIT);
    head.resize(std::fread(head.data(), 1, head.size(), f.get()));
    gbn::core::TextHeader header;
    size_t bytes = 0;
    if (gbn::core::DecodeTextHeader(head.data(), head.size(), header, bytes) != gbn::core::HeaderStatus::Ok)
        return why = "not a GBN file", false;
    int64_t at = static_cast<int64_t>(bytes);
    out.start = at;
    unsigned char record[GBN_ATTR_BYTES];
    for (;;) {
        // Only the type byte is read first: it decides the record's size, and the record that ends
        // the table may be of another length.
        if (!ReadAt(f.get(), at, record, 1)) return why = "the channel table is cut short", false;
        const int type = record[0];
        // The ending record is not consumed, so `at` still points to its first byte and becomes
        // the table's end.
        if (type == GBN_REC_LINE || type == GBN_REC_END || type == GBN_REC_BLOCK) break;
        const int size = gbn::core::RecordBytes(type);
        // The size is checked before the read, which would otherwise run past `record`.
        if (size <= 0 || size > static_cast<int>(sizeof record) ||
            !ReadAt(f.get(), at, record, static_cast<size_t>(size)))
            return why = "an unexpected record at byte " + std::to_string(at) + " of the channel table", false;
        if (type == GBN_REC_ATTR) {
            if (out.channels.empty()) return why = "an attribute before any channel", false;
            gbn::core::Attribute a;
            gbn::core::DecodeAttribute(record, static_cast<size_t>(size), a);
            // An attribute belongs to the definition most recently read.
            out.channels.back().attributes.push_back(a);
        } else {
            StoredChannel c;
            gbn::core::DecodeChannelDef(record, static_cast<size_t>(size), c.def);
            out.channels.push_back(c);
        }
        at += size;
    }
    out.end = at;
    return true;
}

gbn::core::Attribute MakeAttribute(const std::string& keyword, const std::string& value) {
    gbn::core::Attribute a;
    std::memset(&a, 0, sizeof a);
    // One byte less than the field is copied, so the zeroing above always leaves a terminator.
    std::memcpy(a.keyword, keyword.data(), std::min(keyword.size(), sizeof a.keyword - 1));
    std::memcpy(a.value, value.data(), std::min(value.size(), sizeof a.value - 1));
    return a;
}

bool ReplaceAttributes(const std::string& path, const std::vector<const std::vector<gbn::core::Attribute>*>& wanted,
                       std::string& why) {
    ChannelTable table;
    if (!ReadChannelTable(path, table, why)) return false;
    // Entries match channels by position, so the counts must agree even where an entry is null.
    if (table.channels.size() != wanted.size()) return why = "its channels are not those described", false;
    bool change = false;
    for (size_t i = 0; i < wanted.size(); ++i)
        change = change || (wanted[i] != nullptr && !SameRecords(*wanted[i], table.channels[i].attributes));
    if (!change) return true;

    std::string fresh;
    if (gbnclient::Error e = gbnclient::ReserveBeside(path, fresh)) return why = e.text, false;
    // The caller's errno is passed by value, so the removal can't change it. A zero code, as after
    // an input that ends early, is reported as EIO.
    auto fail = [&](int code) {
        gbnclient::RemoveQuietly(fresh);
        why = std::strerror(code != 0 ? code : EIO);
        return false;
    };
    File in(std::fopen(path.c_str(), "rb"));
    File out(std::fopen(fresh.c_str(), "wb"));
    if (!in || !out) return fail(errno);
    std::vector<unsigned char> buffer(1 << 20);
    // up to `bytes` (all that is left when negative) from `in` to `out`
    auto copy = [&](int64_t bytes) {
        // With the 1 MiB buffer, a count of 2621440 is copied as 1048576, 1048576 and 524288
        // bytes. A negative count is never reduced, so that loop ends only at end of file or on an
        // error.
        while (bytes != 0) {
            const size_t n = bytes < 0 ? buffer.size() : std::min<size_t>(buffer.size(), static_cast<size_t>(bytes));
            const size_t got = std::fread(buffer.data(), 1, n, in.get());
            if (got == 0) return bytes < 0 && !std::ferror(in.get());
            if (std::fwrite(buffer.data(), 1, got, out.get()) != got) return false;
            if (bytes > 0) bytes -= static_cast<int64_t>(got);
        }
        return true;
    };
    // the text header as it is, the table anew, the lines as they are
    errno = 0;
    if (!copy(table.start)) return fail(errno);
    unsigned char record[GBN_ATTR_BYTES];
    for (size_t i = 0; i < table.channels.size(); ++i) {
        size_t n = gbn::core::EncodeChannelDef(table.channels[i].def, record);
        bool ok = std::fwrite(record, 1, n, out.get()) == n;
        for (const gbn::core::Attribute& a : wanted[i] ? *wanted[i] : table.channels[i].attributes) {
            n = gbn::core::EncodeAttribute(a, record);
            ok = ok && std::fwrite(record, 1, n, out.get()) == n;
        }
        if (!ok) return fail(errno);
    }
    // The input still stands at the old table's start, so the old table must be skipped before the
    // rest is copied.
    if (std::fseek(in.get(), static_cast<long>(table.end), SEEK_SET) != 0 || !copy(-1)) return fail(errno);
    // Closed by hand because buffered bytes may fail to be written only now; release keeps the
    // deleter from closing it again.
    if (std::fclose(out.release()) != 0) return fail(errno);
    if (gbnclient::Error e = gbnclient::ReplaceWith(fresh, path)) return why = e.text, false;
    return true;
}
