/*
 * Turns the host's fields into the core writer's channels and passes the writer's bytes on to the
 * host's file. A save builds the channels first, since both the head and the lines are written
 * from them.
 */
#include "gbn/save_adapter.h"

#include <cstring>
#include <new>
#include <string>

bool QxFileSink::Write(const void* data, size_t count) {
    // the writer asks at most its buffer, or one block of at most INT_MAX bytes
    return QX_Write(m_file, data, static_cast<uint32_t>(count)) != 0;
}

std::string FieldName(const _FieldAttribute& field) {
    return std::string(field.Name, strnlen(field.Name, sizeof field.Name));
}

bool WriterChannelsOf(COrvane& source, int count, const _FieldAttribute* fields,
                      std::vector<gbn::core::WriterChannel>& out) {
    try {
        // Replaces whatever the list held; a negative count gives an empty list.
        out.assign(static_cast<size_t>(count > 0 ? count : 0), gbn::core::WriterChannel());
        for (int f = 0; f < count; ++f) {
            const _FieldAttribute& field = fields[f];
            gbn::core::WriterChannel& ch = out[static_cast<size_t>(f)];
            ch.name = FieldName(field);
            ch.hostType = field.DataType;
            ch.valueBytes = field.TypeBytes;
            ch.hitsPerFid = field.HitsPerFid;
            ch.arrayWidth = field.Channels;
            ch.showWidth = field.ShowWidth;
            ch.showDecimals = field.ShowDecimals;
            ch.classCode = field.ClassCode;
            // One byte longer than the field, so a name that fills all 32 bytes still has room for
            // its terminator.
            char name[sizeof field.Name + 1];
            std::memcpy(name, ch.name.c_str(), ch.name.size() + 1);
            // cleared first: a comment the source cannot give counts as empty
            char text[512];
            std::memset(text, 0, sizeof text);
            source.GetFieldComment(name, text, sizeof text);
            // Ends the text even if the source filled the whole buffer, so a comment has at most
            // 511 characters.
            text[sizeof text - 1] = 0;
            ch.comment = text;
        }
    } catch (const std::bad_alloc&) {
        // The list may be partly filled here, so the caller must not use it.
        return false;
    }
    return true;
}
