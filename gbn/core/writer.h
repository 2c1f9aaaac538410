// Writing a GBN file: the text header and the channel table, then line after
// line from a source the caller implements, then the end record. Bytes go
// out through a sink; every failure comes back as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gbn/core/codec.h"
#include "gbn/core/host_codes.h"

namespace gbn {
namespace core {

// Where the writer's bytes go: appended, in order.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False when the bytes were not all written.
    virtual bool Write(const void* data, size_t count) = 0;
};

// How a channel's values reach the file.
enum class ValueConversion {
    AsStored,
    U8ToU16,   // unsigned bytes widened, to match GBN code 1
    U32ToF64,  // unsigned 32-bit values as doubles, to match GBN code 5
};

// GBN data type code written for a host type code: the table's code, or any
// other code's low 16 bits read as a signed number.
int GbnTypeForHostType(int hostType);
ValueConversion ConversionForHostType(int hostType);

// One channel to write, in the host's terms.
struct WriterChannel {
    std::string name;        // at most 63 bytes are written
    int32_t hostType = 0;    // picks the GBN code and the conversion
    int32_t valueBytes = 0;  // bytes of one value as the source gives it
    int32_t hitsPerFid = 1;
    int32_t arrayWidth = 1;  // 1 writes the old form of the definition
    int32_t showWidth = 0;
    int32_t showDecimals = 0;
    int32_t classCode = 0;
    // A comment or a class code gives the channel its LABEL, CLASS and UNIT
    // records; the comment is cut to 127 bytes.
    std::string comment;
    // Further records after those, keyword and value as given (UNITS,
    // _PJ_NAME, ...), each cut to its field.
    std::vector<std::pair<std::string, std::string>> attributes;
};

enum class WriteStatus {
    Ok,
    WriteFailed,    // the sink refused bytes
    NoMemory,       // no buffer for a block's values
    LineFailed,     // the source could not give the next line
    ValuesFailed,   // the source could not give a block's values
    TooManyValues,  // a block's count does not fit its 32-bit field
    TooManyBytes,   // a block's values are more bytes than one read may ask
    BadChannel,     // a conversion asked of values of another width
};

struct WriteError {
    WriteStatus status = WriteStatus::Ok;
    int code = 0;           // the host's error code, where one applies
    std::string text;       // what went wrong, in words
    int64_t line = -1;      // index of the line being written; -1 in the head
    int32_t lineNumber = 0; // that line's number, once the source gave it
    int channel = -1;       // the channel being written; -1 for none
    int64_t size = 0;       // the refused count of values or bytes

    bool ok() const { return status == WriteStatus::Ok; }
};

// A want of memory: the code alone, so that making it needs none.
WriteError NoMemoryError();

// What the source gives of one line.
struct WriterLine {
    LineHeader head = {};
    int32_t startFid = 0;
    int32_t endFid = 0;
};

// The line header a writer gives a line: the host's line type less one (0
// stays 0), version 0, and the date's decimal digits yyyymmdd split so that
// year x 10000 + month x 100 + day gives it back.
LineHeader WriterLineHeader(int32_t number, int32_t lineType, int32_t flight, int32_t date);

class LineSource {
public:
    enum class Next { Line, End, Failed };
    virtual ~LineSource() = default;
    // The first line on the first call, then the one after the last given.
    virtual Next NextLine(WriterLine& line) = 0;
    // The `bytes` bytes of a channel's values for the line, fid by fid with
    // one fid's hits x array width values together, put at `out` (often
    // straight into the writer's buffer).
    virtual bool ReadValues(int channel, const WriterLine& line, void* out, size_t bytes) = 0;
    // Once a line's records are all taken; for progress displays.
    virtual void LineWritten(int64_t linesDone) { (void)linesDone; }
};

// Lines are gathered in a buffer of this size, so a block costs the sink no
// write of its own.
enum : size_t { GBN_WRITER_BUFFER = 256 * 1024 };

// The text header and the channel table. Each piece (a header line, a line
// end, a record) is a write of its own and stops the head when it fails.
WriteError WriteHead(ByteSink& sink, const HeaderStamp& stamp, const std::vector<WriterChannel>& channels);

// Every line of `source` as a line header and one block per channel, then
// the end record. When the source fails, what was taken before goes out, so
// the file ends where the writing stopped; a failed write ends it at once.
WriteError WriteLines(ByteSink& sink, const std::vector<WriterChannel>& channels, LineSource& source);

// A whole file: head, lines, end.
WriteError WriteFile(ByteSink& sink, const HeaderStamp& stamp, const std::vector<WriterChannel>& channels,
                     LineSource& source);

}  // namespace core
}  // namespace gbn
