// ASEG-GDF2, the open ASCII exchange standard of survey line data: a .dfn
// definition beside a fixed-width .dat, read into a GBN file through the
// core writer, and a GBN file written out as such a pair line by line.
//
//   gbn::exchange::AsegError error;
//   std::string dat, dfn;
//   if (!FindAsegPair("survey.dat", "", dat, dfn, error)) ...   // error.Message()
//   gbn::exchange::AsegImport import;
//   if (!import.Scan(dat, dfn, options, error)) ...      // every check; nothing written
//   if (!import.Write(sink, stamp, error)) ...           // the GBN bytes, a second pass
//
// Nothing here prints: what a user should hear (a blank-separated file, a
// fiducial kept as a channel) is handed to the caller's note function once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gbn/core/byte_source.h"
#include "gbn/core/codec.h"
#include "gbn/core/writer.h"

namespace gbn {
namespace exchange {

// Why a file cannot be taken or made, and where.
struct AsegError {
    std::string file;       // the file at fault, as the caller named it
    int64_t record = 0;     // its text line, from 1; 0 for the file as a whole
    int firstColumn = 0;    // columns of that line, from 1, both included; 0 for none
    int lastColumn = 0;
    std::string text;

    bool failed() const { return !text.empty(); }
    // "FILE:RECORD: columns A-B: text", the parts that are known.
    std::string Message() const;
};

typedef std::function<void(const std::string&)> AsegNote;

enum class AsegKind { Integer, Real, Text };

struct AsegField {
    std::string name;
    AsegKind kind = AsegKind::Real;
    char letter = 'F';   // I, F, E, D or A, as upper case
    int repeat = 1;      // values per record
    int width = 0;       // columns of each
    int decimals = 0;
    bool tag = false;    // the record type tag (RT:A4)
    std::string units;   // UNIT or UNITS
    std::string label;   // NAME
    bool hasNull = false;
    std::string nullText;
    double null = 0;
    std::vector<std::pair<std::string, std::string>> attributes;  // every one, as written
    int64_t record = 0;  // line of the definition
};

struct AsegDefinition {
    std::vector<AsegField> fields;  // of the data record, tag included, in order
    std::vector<std::string> otherTypes;  // record types that are not data (COMM, PROJ, ...), upper case
    bool declaresTag = false;
};

// The definition file. Refused: no data fields, an unknown format, a
// duplicated field name, a line that is not a definition record.
bool ReadAsegDefinition(const std::string& path, AsegDefinition& out, AsegError& error);

// The pair of `input` (a .dat or a .dfn, extensions in any case), the other
// found beside it by base name; `dfn` names the definition when given.
bool FindAsegPair(const std::string& input, const std::string& dfn, std::string& datPath, std::string& dfnPath,
                  AsegError& error);
// Whether a path ends in .dat or .dfn, in any case.
bool IsAsegPath(const std::string& path);

struct AsegImportOptions {
    std::string line, flight, date, fid;  // key fields by name; empty: by the usual names
    bool lossy = false;                   // drop text fields and accept rounded reals
    // A file of more bytes, and a line of more than a sixteenth of them, is
    // read in pieces by threads at once.
    int64_t pieceBytes = int64_t(16) << 20;
};

// What the import makes of the pair, once scanned.
struct AsegChannelPlan {
    int field = 0;  // in the definition's fields
    gbn::core::WriterChannel channel;
};

class AsegImport {
public:
    AsegImport();
    ~AsegImport();
    AsegImport(const AsegImport&) = delete;
    AsegImport& operator=(const AsegImport&) = delete;

    // Reads the definition and every record once: the lines, the types the
    // values need, and every refusal. Nothing is written.
    bool Scan(const std::string& datPath, const std::string& dfnPath, const AsegImportOptions& options,
              const AsegNote& note, AsegError& error);
    // Reads the records again and writes the GBN file to `sink`.
    bool Write(gbn::core::ByteSink& sink, const gbn::core::HeaderStamp& stamp, AsegError& error);
    // Whether the file written at `path` reads back to what was written:
    // its channels, lines and rows, and every value's bytes.
    bool CheckWritten(const std::string& path, AsegError& error) const;

    const std::vector<AsegChannelPlan>& channels() const;
    int64_t lineCount() const;
    int64_t rowCount() const;

    struct State;  // the module's own

private:
    std::unique_ptr<State> m;
};

struct AsegExportOptions {
    // Written for NaN, at each field's decimals; empty: -99999 scaled to the
    // format, as many nines as leave a blank before it (F10.2 -99999.99, F10.3 -9999.999).
    std::string null;
    std::map<std::string, int> decimals;  // by channel name: decimals wanted
    std::vector<std::string> fields;    // the channels to write, in order; empty: all
    bool lossy = false;                 // accept values the decimals round
    int64_t pieceRows = 4096;           // a line of more rows is checked and written by threads at once
};

struct AsegSinks {
    gbn::core::ByteSink* dfn = nullptr;
    gbn::core::ByteSink* dat = nullptr;
    gbn::core::ByteSink* des = nullptr;  // may be null
};

// Writes the GBN file read from `source` (named `name` in errors) as a .dfn,
// a .dat and a .des. Every value is checked against its format before the
// first byte goes out; the values are then read and written a line at a time.
bool ExportAseg(gbn::core::ByteSource& source, const std::string& name, const AsegExportOptions& options,
                const AsegSinks& sinks, const AsegNote& note, AsegError& error);

// The definition's name for the data's: survey.dat -> survey.dfn, SURVEY.DAT -> SURVEY.DFN.
std::string SiblingPath(const std::string& path, const char* extension);

}  // namespace exchange
}  // namespace gbn
