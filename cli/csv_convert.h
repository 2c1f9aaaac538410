// A CSV file made into a new GBN file in two steps: the scan, one pass that
// finds the file's shape (fields, lines, flights) and the types its values
// need, and keeps the values compact; then the write, straight from what
// the scan kept through the format core's writer. The load, which builds
// the host's in-memory data file from a second pass for the plug-in to
// save, is the host's own way, kept to check the first against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/commands.h"
#include "cli/csv.h"
#include "cli/csv_values.h"
#include "cli/schema.h"
#include "client/memory_file.h"
#include "client/plugin.h"

typedef std::map<std::string, int> NamedNumbers;

// What the values of a field seen so far need; a piece of the file read
// apart has its own, added to the whole's in file order.
struct FieldStats {
    bool real = false;
    int64_t minimum = INT64_MAX;
    int64_t maximum = INT64_MIN;
    int64_t inexactIntegers = 0;  // integer cells beyond what a double holds exactly
    int64_t wideLine = 0;         // where the first integer beyond 32 bits is
    std::string wideCell;
    int64_t emptyLine = 0;        // where the first empty cell is
    size_t emptyColumn = 0;
    int decimals = 0;
    // Those of rows after these; their line numbers `lineBase` on.
    void Add(const FieldStats& later, int64_t lineBase);
};

struct CsvField : FieldStats {
    std::string name;      // as in the header, UTF-8
    std::vector<int> columns;  // the column of each value, in storage order
    bool indexed = false;      // written as NAME[k]
    int hits = 1;
    int type = 0;
    bool forced = false;
    const ChannelDescription* described = nullptr;  // by --schema or --like
    size_t index = 0;  // among the fields written
    int typeBytes = 0;
    std::vector<unsigned char> chunk;
};

struct CsvLine {
    int32_t number = 0, type = 0, flight = 1, date = 0;
    int32_t startFid = 0, endFid = 0;
    int64_t filled = 0;  // fids --fill-gaps filled with NaN
};

enum Special { COL_LINE, COL_TYPE, COL_FLIGHT, COL_DATE, COL_FID, SPECIALS };
extern const char* const SPECIAL_NAMES[SPECIALS];

// ASCII letters compared in any case: "LINE", "Fid", "Line_Type".
bool SameLetters(const std::string& a, const char* b);
// Whether a cell holds nothing but blanks.
inline bool Blank(std::string_view text) {
    for (const char c : text)
        if (c != ' ' && c != '\t') return false;
    return true;
}
// A NaN of a floating-point host type.
void PutNaN(int type, unsigned char* at);
// "10:00:00.5" as seconds since midnight: a time of day in a real column.
bool ParseTimeOfDay(std::string_view text, double& seconds);

// An error found where it cannot be said at once: a piece of the file read
// on another thread. Said once the rows before it are through.
struct Fault {
    int64_t line = 0;
    std::string text;
    int status = 1;
};

// The date a run of rows repeats, parsed once.
struct DateCache {
    std::string text;
    int32_t date = 0;
    bool known = false;
};

struct CsvPiece;
struct CsvBatch;
class PieceWorkers;

class CsvScan {
public:
    CsvScan(const Args& args, const NamedNumbers& types, const NamedNumbers& hits);
    CsvScan(const CsvScan&) = delete;
    CsvScan& operator=(const CsvScan&) = delete;

    // A copy of an input that cannot be read twice, read in its place.
    void ReadFrom(std::FILE* spool) { m_spool = spool; }
    void Delimiter(char forced) { m_delimiter = forced; }
    // Where the values beyond what memory keeps wait to be written: beside the output's temporary.
    void KeepBeside(const std::string& path) { m_spillBeside = path; }
    // The first pass: errors are printed, the exit status returned.
    int Run();

    // What the load takes from the scan.
    bool OpenInput(CsvReader& csv) { return m_spool ? csv.Attach(m_spool) : csv.Open(m_input); }
    char delimiter() const { return m_delimiter; }
    size_t columnCount() const { return m_columnCount; }
    bool fillGaps() const { return m_fillGaps; }
    const std::string& input() const { return m_input; }
    const std::string& name() const { return m_name; }
    const std::vector<CsvField*>& chosen() const { return m_chosen; }
    const std::vector<CsvLine>& lines() const { return m_lines; }
    const std::map<int32_t, int32_t>& flights() const { return m_flights; }
    // The values of the chosen fields, every row's, gaps filled.
    const KeptValues& kept() const { return *m_kept; }
    // A cell as the number parsers read it: a decimal comma made a point
    // (into `scratch`) under --decimal ','.
    std::string_view Number(std::string_view text, std::string& scratch) const;
    // Whether a cell is a dummy that --null names.
    bool IsNull(std::string_view text) const;
    // Line, type, flight, date and fid of a row; 0 or the exit status.
    int RowKeys(const CsvReader& csv, const std::vector<std::string_view>& cells, CsvLine& keys, int32_t& fid);
    bool RowKeysAt(int64_t line, const std::vector<std::string_view>& cells, CsvLine& keys, int32_t& fid, DateCache& dates,
                   Fault& fault) const;
    // "gbn: INPUT:LINE: text"; the exit status 1.
    int Error(int64_t line, const std::string& text) const;
    static std::string ColumnText(const CsvField& f, size_t k);
    // About what the file takes: its values.
    uint64_t ValueBytes() const;
    // The chosen fields as the data file holds them; each field's index and bytes set.
    std::vector<gbnclient::FieldSpec> FieldSpecs();

private:
    CsvField* Named(const std::string& name, std::string& why);
    CsvField* FindField(const std::string& name);
    int ParseRenames();
    int ParseDialect();
    static std::string NameProblem(const std::string& name, std::string& kept);
    int ReadHeader(CsvReader& csv, std::vector<std::string_view>& cells);
    int ChooseFields();
    int Describe();
    int ScanRow(const CsvReader& csv, const std::vector<std::string_view>& cells, int64_t& rows);
    bool CheckCells(int64_t line, const std::vector<std::string_view>& cells, Fault& fault) const;
    int ScanKeys(int64_t line, const CsvLine& keys, int32_t fid, int64_t& gap);
    int KeepRow(int64_t line, int64_t gap, int64_t& rows);
    bool ScanCell(int64_t line, const CsvField& f, FieldStats& stats, size_t k, std::string_view text,
                  ParsedValues* cache, int64_t& rounded, Fault& fault) const;
    static bool PlainCell(std::string_view cell, FieldStats& stats, ParsedValues* cache);
    int Say(const Fault& fault) const;
    // The rows read a block at a time, each block cut into pieces that as
    // many threads parse; false (and nothing read) where the input is not
    // for it. `rows` and `done` say how far it came.
    int ScanInParallel(CsvReader& csv, int64_t& rows, bool& done);
    void ReadBatch(std::FILE* in, struct CsvBatch& batch, const char* carried, size_t kept, size_t blockBytes,
                   bool& eof) const;
    void StartParse(struct CsvBatch& batch, unsigned threads) const;
    int KeepPending();
    int KeptFault() const;
    int TakeBatch(struct CsvBatch& batch, int64_t& line, int64_t& rows);
    void ParsePiece(struct CsvPiece& piece) const;
    friend class PieceWorkers;
    int FinishTypes();
    void SayFilled() const;
    int CheckBlockSizes() const;
    bool Lossy() const { return m_args.Has("--lossy"); }
    std::string EmptyInteger(const CsvField& f, size_t k) const;
    template <class T>
    bool Rounded(int64_t line, const CsvField& f, size_t k, std::string_view text, T stored, int64_t& rounded,
                 Fault& fault) const;
    static int InferType(const CsvField& f);

    const Args& m_args;
    const std::string m_input;
    const std::string m_name;  // the input as messages name it
    const NamedNumbers m_types, m_hits;
    size_t m_columnCount = 0;
    int m_special[SPECIALS];
    std::vector<CsvField> m_fields;  // filled once by the header, never resized after
    std::unordered_map<std::string, size_t> m_byName;
    std::vector<CsvField*> m_chosen;
    std::vector<CsvLine> m_lines;
    std::map<int32_t, int32_t> m_flights;  // flight -> date
    std::map<std::string, std::string> m_renames;
    std::vector<ChannelDescription> m_descriptions;
    std::unique_ptr<KeptValues> m_kept;
    std::string m_spillBeside;
    // the one-thread pass's values, kept a run of rows at a time
    std::vector<ParsedValues> m_pending;
    int64_t m_pendingRows = 0;
    std::set<std::pair<int32_t, int32_t>> m_seen;  // line and type of every line begun, for repeats
    int64_t m_rounded = 0;
    std::FILE* m_spool = nullptr;
    char m_delimiter = 0;      // 0: as the header line shows
    DateCache m_dates;
    const bool m_fillGaps;
    const int64_t m_maxGap;    // the longest gap --fill-gaps fills
    int64_t m_gapLine = 0;     // where the first gap filled is
    std::string m_firstGap;
    bool m_ignoreLast = false;   // a trailing delimiter's empty last column
    bool m_decimalComma = false;  // --decimal ','
    std::vector<std::string> m_nullTexts;
    std::vector<double> m_nullValues;
    std::set<int32_t> m_midnight;  // flights said to cross midnight
};

// The GBN file the scan's values make, written at `path`; false with why.
bool WriteKept(CsvScan& scan, const std::string& path, std::string& why);

class CsvLoad {
public:
    explicit CsvLoad(CsvScan& scan) : m_scan(scan) {}
    CsvLoad(const CsvLoad&) = delete;
    CsvLoad& operator=(const CsvLoad&) = delete;

    // The in-memory data file with every field, flight and line, its
    // values still zero; then its values, from a second pass over the
    // input. 0 or the exit status.
    int Build();
    int Load();
    gbnclient::MemoryFile& file() { return *m_file; }

private:
    int LoadRow(const CsvReader& csv, const std::vector<std::string_view>& cells, bool& inLine);
    bool Flush(int64_t last);
    void PutGapRow(int64_t row);
    int PutRow(const CsvReader& csv, const std::vector<std::string_view>& cells, int64_t row);

    CsvScan& m_scan;
    std::unique_ptr<gbnclient::MemoryFile> m_file;
    // where the second pass is: the line, the first fid of the chunk at
    // hand, the next fid due, and the chunk's length in fids
    size_t m_lineIndex = 0;
    int64_t m_chunkFirst = 0, m_nextFid = 0, m_chunkFids = 1;
    gbnclient::Error m_writeError;
};
