// What the core writer needs of the host, in its own terms: the host's file
// as a byte sink, and the fields to save as the writer's channels.
#pragma once

#include <string>
#include <vector>

#include "gbn/core/writer.h"
#include "host/orvane.h"
#include "host/qxbase.h"

// Appends through QX_Write, each write checked.
class QxFileSink final : public gbn::core::ByteSink {
public:
    explicit QxFileSink(QXFILE file) : m_file(file) {}
    bool Write(const void* data, size_t count) override;

private:
    QXFILE m_file;
};

// The `count` fields as channels, in export order, with their comments from
// the source (one it cannot give counts as empty). False when memory runs out.
bool WriterChannelsOf(COrvane& source, int count, const _FieldAttribute* fields,
                      std::vector<gbn::core::WriterChannel>& out);

// The text header and the channel table, written to `file` with the clock
// read once and the source's name.
gbn::core::WriteError WriteHostHead(QXFILE file, COrvane& source,
                                    const std::vector<gbn::core::WriterChannel>& channels);

// The field's name: all 32 bytes may be used, with no terminator.
std::string FieldName(const _FieldAttribute& field);
