// A GBN file read without a host: its header, channels, lines and flights,
// and the values of one line at a time.
//
//   gbn::core::FileSource source;
//   if (!source.Open(path)) ...;
//   gbn::core::File file;
//   gbn::core::Error error;
//   if (!file.Open(source, error)) ...;      // error.code, error.text, error.position
//   for (const auto& c : file.channels()) ...;  // c.name, c.hostType, c.hitsPerFid, c.arrayWidth
//   for (const auto& l : file.lines()) ...;     // l.number, l.flight, l.startFid, l.endFid, l.rows
//   std::vector<double> mag(file.ValueCount(0, 2));
//   gbn::core::Destination d{2, mag.data(), int64_t(mag.size()) * 8, gbn::core::HOST_FLOAT64};
//   if (!file.Load(0, &d, 1, gbn::core::AllFids, error)) ...;
//
// Opening reads the text header, the channel table and every line and block
// header, never a value: the index holds a few numbers per line, so a file
// larger than memory is read line by line. Load reads only the chosen blocks
// (and of them only the chosen fids). The source must outlive the File; a
// File is used by one caller at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gbn/core/byte_source.h"
#include "gbn/core/codec.h"
#include "gbn/core/host_codes.h"

namespace gbn {
namespace core {



// What went wrong, as a value. Kept off the heap, so that it can be filled
// when memory has run out.
struct Error {
    int code = ERR_NONE;
    char text[320] = {};    // why and where; empty when the code says it all
    int64_t position = -1;  // byte of the record at fault, where known
    int line = -1;          // index in lines(), where known
    int channel = -1;       // channel index, where known

    bool failed() const { return code != ERR_NONE; }
    void Clear() {
        code = ERR_NONE;
        text[0] = 0;
        position = -1;
        line = channel = -1;
    }
    // Sets code and text (printf style) and leaves the places as they are.
    void Set(int code, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
};

enum : int { ATTR_SLOTS = 11 };

struct Channel {
    std::string rawName;  // the stored name, up to its first zero byte
    std::string name;     // as the host shows it: blanks removed, at most 31 bytes, unique
    ChannelDef def;       // the definition as stored
    int gbnType = 0;
    int hostType = 0;     // the type its values are held in
    int valueBytes = 0;   // of one stored value
    int arrayWidth = 1;   // values per sample
    int hitsPerFid = 0;   // samples per fid, from the first line
    int64_t position = 0; // byte of its definition
    char attributes[ATTR_SLOTS][gbnoff::ATTR_VALUE_BYTES] = {};  // by slot of GBN_ATTR_KEYWORDS

    int64_t ValuesPerFid() const { return static_cast<int64_t>(hitsPerFid) * arrayWidth; }
    // An attribute value up to its first zero byte: "LABEL", "CLASS", "UNITS", ...
    std::string Attribute(int slot) const;
    std::string Label() const { return Attribute(GBN_SLOT_LABEL); }
    std::string Class() const { return Attribute(GBN_SLOT_CLASS); }
    std::string Units() const { return Attribute(GBN_SLOT_UNITS); }
};

struct Line {
    LineHeader header;  // as stored
    int32_t number = 0;    // Line * 10 + Version, or Line when Version is 0
    int32_t lineType = 0;  // Type + 1, or 0 when Type is 0
    int32_t flight = 0;    // 9999 for a stored 0
    int32_t date = 0;      // Year * 10000 + Month * 100 + Day
    // The fids of its first block whose start is not below 0 (else of its
    // last block): from the start fid, over count / array width samples.
    int32_t startFid = 0;
    int32_t endFid = 0;  // last fid, inclusive
    int64_t rows = 0;    // fids of the line
    int64_t firstRow = 0;  // rows of the lines before it
    int64_t position = 0;  // byte of its line header
    int64_t end = 0;       // byte after its last block
    int flightIndex = 0;   // in flights()
};

struct Flight {
    int32_t flight = 0;
    int32_t date = 0;  // of its first line
    int32_t startFid = 0;
    int32_t endFid = 0;
    int firstLine = 0;
    int lineCount = 0;
};

// The lines of a file, in pieces of a fixed size: a million lines are
// never copied to grow, nor is a large block freed while the file opens.
class LineListWriter;
class LineList {
public:
    enum : size_t { PIECE = 1024 };
    LineList();
    LineList(const LineList&) = delete;
    LineList& operator=(const LineList&) = delete;
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const Line& operator[](size_t i) const { return m_pieces[i / PIECE][i % PIECE]; }
    const Line& back() const { return (*this)[m_size - 1]; }

    class const_iterator {
    public:
        const_iterator(const LineList* list, size_t i) : m_list(list), m_i(i) {}
        const Line& operator*() const { return (*m_list)[m_i]; }
        const Line* operator->() const { return &(*m_list)[m_i]; }
        const_iterator& operator++() {
            ++m_i;
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return m_i != o.m_i; }
        bool operator==(const const_iterator& o) const { return m_i == o.m_i; }

    private:
        const LineList* m_list;
        size_t m_i;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }

    ~LineList();

private:
    // how the list grows, its pieces of its own and those lent to it
    friend class LineListWriter;
    struct Store;

    std::vector<Line*> m_pieces;
    size_t m_size = 0;
    std::unique_ptr<Store> m_store;
};

// Where one channel's values of a line go: `bytes` of room at `data`, the
// values fid by fid, each fid's hits × array width values together, as the
// host type `hostType` (0: as stored).
struct Destination {
    int channel = 0;
    void* data = nullptr;
    int64_t bytes = 0;
    int hostType = 0;
};

// Fids of a line, both ends included.
struct FidRange {
    int64_t first;
    int64_t last;
};
extern const FidRange AllFids;

// Converts `count` values from one host type to another; false when it
// cannot. The core's own follows the host's rules (integers saturate,
// floating point rounds half away from zero, NaN gives 0).
typedef bool (*Converter)(void* destination, int destinationType, int count, const void* source, int sourceType);
bool ConvertValues(void* destination, int destinationType, int count, const void* source, int sourceType);

class Progress;

// The index walk's threads unless a caller chooses: one for each core
// this process may run on (its CPU affinity), up to four.
int DefaultWalkers();

struct OpenOptions {
    // Lines whose fids add up to more are refused; a host with 32-bit rows needs this.
    int64_t maxRows = INT64_MAX;
    // Files of more lines are refused; lines are counted in an int.
    int64_t maxLines = INT32_MAX;
    // When set, raised as lines are found, a few at a time, for another
    // thread that prepares for them while the index pass runs; with the
    // index walked in regions, it may count a line more than once.
    std::atomic<int>* linesIndexed = nullptr;
    // The same count, raised on a Progress (threads.h) that another thread
    // may wait on instead of polling: it says that lines were found, not
    // exactly how many (lines() does, once IndexLines has returned, when
    // the caller Finish()es it).
    Progress* progress = nullptr;
    // When set, gives another source on the same file, or null when there
    // is none to be had: the index pass of a large file then walks regions
    // of it at once, a thread each, with what one walk would find. What it
    // gives stays the caller's, open until IndexLines returns.
    std::function<ByteSource*()> moreSources;
    // threads at most, the caller's included: one for each core this
    // process may run on, up to four
    int maxWalkers = DefaultWalkers();
    int64_t regionBytes = int64_t(8) << 20;  // at least, of each
};

struct LoadOptions {
    // A window of the file serves small blocks with few reads; off, each
    // chosen block's header and values are read exactly, nothing around them.
    bool readAhead = true;
    Converter convert = nullptr;  // ConvertValues when null
};

class ReadWindow;
class Loader;

class File {
public:
    File();
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Header, channel table, record formats and line index, in that order.
    bool Open(ByteSource& source, Error& error, const OpenOptions& options = OpenOptions());

    // The steps of Open, for a caller that acts between them.
    bool ReadHead(ByteSource& source, Error& error);  // text header and channel table
    bool ReadRecordFormat(Error& error);              // hits per fid from the first line
    bool IndexLines(Error& error, const OpenOptions& options = OpenOptions());
    // In place of IndexLines: lines an earlier open of the same file found
    // (number, lineType, flight, date, startFid, rows and position each),
    // checked against the record layout; each block a load reads is checked
    // against them. The rest of each entry is worked out here.
    bool AdoptLines(const Line* lines, size_t count, Error& error);

    // The bytes before the terminator, and its labelled values as the host
    // keeps them (cut to 12, 12 and 256 bytes, zero-filled, maybe unterminated).
    const std::string& headerText() const { return m_headerText; }
    const char* dateText() const { return m_date; }
    const char* timeText() const { return m_time; }
    const char* databaseText() const { return m_database; }
    // The same, up to their first zero byte.
    std::string Date() const { return UpToZero(m_date, sizeof m_date); }
    std::string Time() const { return UpToZero(m_time, sizeof m_time); }
    std::string Database() const { return UpToZero(m_database, sizeof m_database); }

    int64_t dataOffset() const { return m_dataOffset; }  // byte of the first line header
    int64_t fidBytes() const { return m_fidBytes; }      // stored bytes of one fid of all channels
    int64_t rows() const { return m_rows; }              // fids of all lines
    const std::vector<Channel>& channels() const { return m_channels; }
    const LineList& lines() const { return m_lines; }
    const std::vector<Flight>& flights() const { return m_flights; }

    // Byte of the data block of `channel` in `line`.
    int64_t BlockPosition(int line, int channel) const;
    // Values of `channel` over `range` of `line` (clipped to the line), 0
    // for a wrong line or channel.
    int64_t ValueCount(int line, int channel, FidRange range = AllFids) const;

    // Loads the values of `count` channels of one line over `range` into
    // the destinations. On failure what was loaded stays, and nothing is
    // written past a destination's room.
    bool Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
              const LoadOptions& options = LoadOptions());

private:
    friend class Loader;
    class Indexer;
    static std::string UpToZero(const char* p, size_t n);  // the bytes before the first zero byte

    ByteSource* m_source = nullptr;
    std::unique_ptr<ReadWindow> m_window;  // of the index pass
    std::unique_ptr<Loader> m_loader;      // of Load, made anew with each index
    std::string m_headerText;
    char m_date[12] = {};
    char m_time[12] = {};
    char m_database[256] = {};
    int64_t m_dataOffset = 0;
    int64_t m_fidBytes = 0;
    int64_t m_rows = 0;
    std::vector<Channel> m_channels;
    // What a load needs of each channel, kept small and together.
    struct Layout {
        int hostType;
        int valueBytes;
        int64_t perFid;       // values per fid
        int64_t bytesBefore;  // stored bytes per fid of the channels before it
    };
    std::vector<Layout> m_layout;
    LineList m_lines;
    std::vector<Flight> m_flights;
};

// Loads lines of an indexed File through a source of its own, as File::Load
// does: several Loaders, each on its own thread and with its own source on
// the same file, may load lines of one File at once, as long as the File is
// not read or indexed again meanwhile.
class Loader {
public:
    Loader(const File& file, ByteSource& source);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    bool Load(int line, const Destination* destinations, int count, FidRange range, Error& error,
              const LoadOptions& options = LoadOptions());

private:
    class Work;  // the load's steps and buffers, made at the first load

    const File& m_file;
    ByteSource& m_source;
    std::unique_ptr<Work> m_work;
};

}  // namespace core
}  // namespace gbn
