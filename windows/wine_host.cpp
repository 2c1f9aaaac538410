// A small Windows host for the plug-in DLL. It loads the DLL through the
// client library, which resolves every entry point by its decorated name as
// the host application does, and puts a GBN file of its own making through
// the probe, an open, reads, a save and a second open, comparing what comes
// back.
//
//   gbn_wine_host [plug-in DLL] [work directory]
//
// Prints one line per check and exits non-zero if any fails.
#include <windows.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/gbn_client.h"
#include "gbn/core/format.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"

// This is the build whose pointers are 4 bytes, where the host's own layout
// must hold; records.h checks the rest of it under the same condition.
static_assert(sizeof(void*) == 4, "the plug-in is a 32-bit DLL");
// A change of member order, type or packing that moves StartPos or EndPos, or alters the 104-byte
// size, stops the build here instead of showing up as garbled fields at run time.
static_assert(sizeof(_FieldFormat) == 104 && offsetof(_FieldFormat, StartPos) == 76 &&
                  offsetof(_FieldFormat, EndPos) == 80,
              "_FieldFormat keeps the host's layout");

namespace {

int g_checks = 0;
int g_failures = 0;

// Counts and prints one result, then hands ok back so that a caller can stop where later steps
// depend on it. The host error shown under a failure is the last one recorded and may come from an
// earlier call. Flushing each time keeps the lines so far if the DLL brings the process down.
bool Check(bool ok, const std::string& what) {
    ++g_checks;
    if (!ok) ++g_failures;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok && QXHost_ErrorCount() > 0)
        std::printf("     last host error %d: %s\n", QXHost_LastErrorCode(), QXHost_LastErrorText());
    std::fflush(stdout);
    return ok;
}

std::string Str(long long v) { return std::to_string(v); }

// ---- the entry points, found by the client under their decorated names ----

using Api = gbnclient::EntryPoints;

// The host asks by the decorated name only; any other spelling is a leak.
void CheckNoOtherSpelling(HMODULE dll) {
    // Tries three spellings per table entry and gathers the hits, so that one check names them
    // together. For an entry Foo with 8 bytes of arguments these are Foo, Foo@8 and _Foo; the
    // decorated _Foo@8 is left out because it is the one that must exist.
    std::vector<std::string> undecorated;
    auto look = [&](const char* entry, int bytes) {
        const std::string plain = entry;
        for (const std::string& other : {plain, plain + "@" + std::to_string(bytes), "_" + plain})
            if (GetProcAddress(dll, other.c_str()) != nullptr) undecorated.push_back(other);
    };
#define SPELL(kind, ret, Entry, params, bytes, unknown, call) look(#Entry, bytes);
    GBN_ENTRY_POINTS(SPELL)
#undef SPELL
    std::string text = "no entry point is found under another spelling";
    for (const std::string& name : undecorated) text += "\n     found " + name;
    Check(undecorated.empty(), text);
}

// An unknown handle, every other argument zero or null.
template <class R, class... A>
R CallUnknown(R(GBN_CALL* entry)(void*, A...)) {
    // The parameter types are deduced from the entry's own signature, and A{} makes a zero or null
    // value of each. An entry whose first parameter is not void* does not compile here.
    return entry(nullptr, A{}...);
}

void CheckUnknownHandle(const Api& api) {
    std::string wrong;
    int calls = 0;
// The unknown column of the table holds the expected return value, cast to the entry's return type
// for the comparison. GBN_WHEN_FORWARDED selects rows by kind; the total must come to 95, so a row
// that changes kind is noticed even if its return value is right.
#define UNKNOWN(kind, ret, Entry, params, bytes, unknown, call) \
    GBN_WHEN_FORWARDED(kind, ++calls; if (CallUnknown(api.Entry) != static_cast<ret>(unknown)) wrong += " " #Entry;)
    GBN_ENTRY_POINTS(UNKNOWN)
#undef UNKNOWN
    Check(calls == 95 && wrong.empty(),
          Str(calls) + " forwarding entry points give false or 0 for an unknown handle" +
              (wrong.empty() ? "" : "; wrong:" + wrong));
}

// ---- a GBN file of our own ----

struct Channel {
    // The members down to typeFour say how the channel is written; hostType and width are what the
    // client must report after the open. width is bytes per single value, not per fid.
    const char* name;
    int gbnType;
    int arrayWidth;
    int hitsPerFid;
    bool typeFour;  // written as the array form even when one wide
    short hostType;
    int width;
};

// The position of a row matters: it goes into the data records, feeds Value and is compared with
// the order of the client's fields. The rows cover GBN types 1 to 5, a one-wide channel in the
// array form, a real array of three and a channel with two hits per fid.
const Channel kChannels[] = {
    {"Easting", 5, 1, 1, false, HT_FLOAT64, 8},
    {"Mag", 4, 1, 1, true, HT_FLOAT32, 4},
    {"Count", 3, 1, 1, false, HT_INT32, 4},
    {"Spectrum", 2, 3, 1, true, HT_INT16, 2},
    {"Coil", 1, 1, 2, false, HT_UINT16, 2},
};
// Must equal the number of rows above: MakeGbn writes the definitions by walking the array but the
// data records by this count, and ReadContents expects this many fields.
const int kChannelCount = 5;

struct Line {
    int32_t number;
    int32_t flight;
    int32_t year, month, day;
    int32_t firstFid, lastFid;
};

// Fid ranges are inclusive, so the lines hold 5 and 3 fids. Each line has a flight of its own,
// which is why kLineCount also serves as the expected number of flights.
const Line kLines[] = {
    {10, 1, 2012, 4, 4, 100, 104},
    {20, 2, 2012, 4, 5, 200, 202},
};
const int kLineCount = 2;

// The value of one channel at one fid, hit and array element; small whole
// numbers (and quarters for the floating channels) that every type holds.
double Value(int channel, int line, int fidOffset, int hit, int element) {
    // Spectrum on the second line, third fid, last element gives 3*97 + 31 + 2*7 + 2 = 338. The
    // largest result with these tables, 436, fits a 16-bit integer, and a quarter is exact in a
    // float, so the reader can compare without a tolerance.
    double v = channel * 97 + line * 31 + fidOffset * 7 + hit * 3 + element;
    if (kChannels[channel].gbnType >= 4) v += 0.25;
    return v;
}

class Writer {
public:
    void U8(unsigned v) { m_bytes.push_back(static_cast<unsigned char>(v)); }
    void I32(int32_t v) { Raw(&v, 4); }
    void F64(double v) { Raw(&v, 8); }
    void Text(const char* text, size_t width) {
        // The text is cut to width - 1 bytes, so the field ends in at least one zero; "Mag" in 64
        // bytes is three letters and 61 zeros. The width must not be 0.
        std::vector<unsigned char> field(width, 0);
        std::memcpy(field.data(), text, std::strlen(text) < width ? std::strlen(text) : width - 1);
        m_bytes.insert(m_bytes.end(), field.begin(), field.end());
    }
    // the machine is little-endian, as the file is
    void Raw(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
    }
    void Value(int gbnType, double v) {
        switch (gbnType) {
            case 1: { uint16_t x = static_cast<uint16_t>(v); Raw(&x, 2); break; }
            case 2: { int16_t x = static_cast<int16_t>(v); Raw(&x, 2); break; }
            case 3: { int32_t x = static_cast<int32_t>(v); Raw(&x, 4); break; }
            case 4: { float x = static_cast<float>(v); Raw(&x, 4); break; }
            default: F64(v); break;
        }
    }
    const std::vector<unsigned char>& bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

// Builds the file in memory as a text header and a run of records, each opened by a type byte:
// definitions (1 or 4) with an attribute (5) behind Mag, then for each line a line record (2) and
// one data record (3) per channel, and a closing 0. Its contents come from kChannels, kLines and
// Value, the same sources ReadContents checks against.
std::vector<unsigned char> MakeGbn() {
    Writer w;
    const char* header =
        "OASIS BINARY DATABASE\r\n\r\n"
        "   Date    : 2012/04/04          \r\n"
        "   Time    : 08:54:17            \r\n"
        "   Database: wine.gdb\r\n";
    w.Raw(header, std::strlen(header));
    w.U8(0x1A);
    for (const Channel& c : kChannels) {
        const bool four = c.typeFour || c.arrayWidth != 1;
        w.U8(four ? 4 : 1);
        w.Text(c.name, 64);
        w.I32(c.gbnType);
        if (four) w.I32(c.arrayWidth);
        w.I32(0);   // reserved
        w.I32(10);  // display width
        w.I32(2);   // display decimals
        // The attribute record names no channel; it belongs to Mag by standing right after Mag's
        // definition.
        if (std::strcmp(c.name, "Mag") == 0) {
            w.U8(5);
            w.Text("LABEL", 64);
            w.Text("total field", 128);
        }
    }
    for (int l = 0; l < kLineCount; ++l) {
        const Line& line = kLines[l];
        w.U8(2);
        // The date is stored as three integers; the client hands it back as one number, 20120404
        // for the first line.
        for (int32_t v : {line.number, 0, 0, line.flight, line.year, line.month, line.day}) w.I32(v);
        const int fids = line.lastFid - line.firstFid + 1;
        for (int c = 0; c < kChannelCount; ++c) {
            const Channel& ch = kChannels[c];
            w.U8(3);
            w.I32(c);
            w.I32(ch.gbnType);
            w.F64(line.firstFid);
            // The step between hits is a fraction of a fid: Coil, with two hits, advances by 0.5.
            // The count below is in single values, so Spectrum on the first line has 5 * 1 * 3 =
            // 15.
            w.F64(1.0 / ch.hitsPerFid);
            w.I32(fids * ch.hitsPerFid * ch.arrayWidth);
            // The element varies fastest, then the hit, then the fid; ReadContents works out its
            // offsets from the same order.
            for (int f = 0; f < fids; ++f)
                for (int h = 0; h < ch.hitsPerFid; ++h)
                    for (int e = 0; e < ch.arrayWidth; ++e) w.Value(ch.gbnType, Value(c, l, f, h, e));
        }
    }
    w.U8(0);
    return w.bytes();
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose runs even after a short write, and its result counts because buffered bytes may reach
    // the disk only then.
    return std::fclose(f) == 0 && ok;
}

std::string ReadStart(const std::string& path, size_t n) {
    std::string text(n, '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::string();
    text.resize(std::fread(&text[0], 1, n, f));
    std::fclose(f);
    return text;
}

// Copies the bytes out instead of casting the pointer, since a place in a byte buffer need not be
// aligned for the type. An unlisted type gives NaN, which differs from any number and so counts as
// a wrong value.
double Decode(const unsigned char* p, short hostType) {
    switch (hostType) {
        case HT_INT16: { int16_t x; std::memcpy(&x, p, 2); return x; }
        case HT_UINT16: { uint16_t x; std::memcpy(&x, p, 2); return x; }
        case HT_INT32: { int32_t x; std::memcpy(&x, p, 4); return x; }
        case HT_FLOAT32: { float x; std::memcpy(&x, p, 4); return x; }
        case HT_FLOAT64: { double x; std::memcpy(&x, p, 8); return x; }
        default: return std::nan("");
    }
}

// What an open file gives back, to compare two opens.
struct Contents {
    std::vector<_FieldAttribute> fields;
    std::vector<gbnclient::Line> lines;
    std::vector<std::vector<unsigned char>> values;  // line by line, field by field
};

// Compares an open file with the tables and collects what it found in out. It returns false when
// the counts or the line walk are off, because the indexing that follows relies on them; values
// that differ become failed checks, but the result is still true.
bool ReadContents(const Api& api, gbnclient::OpenedFile& file, const char* label, Contents& out) {
    void* h = file.handle();
    // Starts at -1 so that a call which leaves its out argument alone shows up.
    int count = -1;
    const int got = api.GetNumberOfFields(h, &count);
    if (!Check(got == kChannelCount && count == kChannelCount && file.fields().size() == size_t(kChannelCount),
               std::string(label) + ": GetNumberOfFields gives " + Str(count) + " fields, the client lists " +
                   Str(static_cast<long long>(file.fields().size()))))
        return false;
    for (int i = 0; i < count; ++i) {
        const _FieldAttribute& a = file.fields()[static_cast<size_t>(i)].attr;
        const Channel& c = kChannels[i];
        Check(std::strcmp(a.Name, c.name) == 0 && file.fields()[static_cast<size_t>(i)].name == c.name &&
                  a.DataType == c.hostType && a.TypeBytes == c.width && a.HitsPerFid == c.hitsPerFid &&
                  a.Channels == c.arrayWidth,
              std::string(label) + ": field " + Str(i) + " is " + a.Name + " type " + Str(a.DataType) + ", " +
                  Str(a.TypeBytes) + " bytes, " + Str(a.HitsPerFid) + " hits x " + Str(a.Channels) +
                  " (expected " + c.name + " type " + Str(c.hostType) + ")");
        out.fields.push_back(a);
    }

    int lineCount = -1;
    api.GetNumberOfLines(h, &lineCount);
    Check(lineCount == kLineCount, std::string(label) + ": GetNumberOfLines gives " + Str(lineCount));
    Check(api.GetNumberOfFlights(h) == kLineCount && file.flights().size() == size_t(kLineCount),
          std::string(label) + ": GetNumberOfFlights gives " + Str(api.GetNumberOfFlights(h)));
    if (!Check(file.lines().size() == size_t(kLineCount),
               std::string(label) + ": the client walks " + Str(static_cast<long long>(file.lines().size())) +
                   " lines"))
        return false;

    bool allValues = true;
    for (int l = 0; l < kLineCount; ++l) {
        const Line& line = kLines[l];
        const gbnclient::Line& walked = file.lines()[static_cast<size_t>(l)];
        const int32_t date = line.year * 10000 + line.month * 100 + line.day;
        if (!Check(walked.number == line.number && walked.type == 0 && walked.flight == line.flight &&
                       walked.date == date && walked.startFid == line.firstFid && walked.endFid == line.lastFid,
                   std::string(label) + ": the walk gives line " + Str(walked.number) + ", flight " +
                       Str(walked.flight) + " dated " + Str(walked.date) + ", fids " + Str(walked.startFid) +
                       " to " + Str(walked.endFid)))
            return false;
        // and by its 64-bit number, which must arrive at the entry point whole
        const int64_t lineNo = GetIntLineNo(line.number, 0, 0);
        _LineIndex byNumber;
        std::memset(&byNumber, 0, sizeof byNumber);
        Check(api.RLineInd(h, lineNo, &byNumber) && byNumber.LineNo == lineNo && byNumber.StartFid == line.firstFid,
              std::string(label) + ": RLineInd finds line " + Str(line.number) + " by its number");
        // The RLineInd call above went straight to the entry point, not through the client object,
        // so the client is told to drop its current line before the reads below.
        file.ForgetCurrentLine();
        out.lines.push_back(walked);

        _FlightIndex flight;
        std::memset(&flight, 0, sizeof flight);
        const bool flightFound = api.GetFlightInd(h, line.flight, &flight);
        Check(flightFound && flight.Date == date,
              std::string(label) + ": GetFlightInd " + Str(line.flight) + " dated " + Str(flight.Date));

        const int fids = line.lastFid - line.firstFid + 1;
        for (int c = 0; c < kChannelCount; ++c) {
            const Channel& ch = kChannels[c];
            const gbnclient::Field& field = file.fields()[static_cast<size_t>(c)];
            std::vector<unsigned char> buffer;
            const gbnclient::Error e = file.ReadStored(walked, field, line.firstFid, line.lastFid, buffer);
            int wrong = 0;
            if (!e && buffer.size() == static_cast<size_t>(fids * ch.hitsPerFid * ch.arrayWidth * ch.width)) {
                for (int f = 0; f < fids; ++f)
                    for (int hit = 0; hit < ch.hitsPerFid; ++hit)
                        for (int el = 0; el < ch.arrayWidth; ++el) {
                            // A byte offset in the order MakeGbn wrote the values. For Coil,
                            // second fid and second hit, it is ((1 * 2 + 1) * 1 + 0) * 2 = 6.
                            const size_t at =
                                static_cast<size_t>(((f * ch.hitsPerFid + hit) * ch.arrayWidth + el) * ch.width);
                            if (Decode(&buffer[at], ch.hostType) != Value(c, l, f, hit, el)) ++wrong;
                        }
            }
            out.values.push_back(buffer);
            if (e || wrong != 0) {
                allValues = false;
                Check(false, std::string(label) + ": " + ch.name + " on line " + Str(line.number) +
                                 (e ? " cannot be read: " + e.text : ", " + Str(wrong) + " values differ"));
            }
        }
    }
    Check(allValues, std::string(label) + ": every value of every field and line reads back as written");
    return true;
}

std::string FullPath(const std::string& path) {
    char buffer[MAX_PATH];
    const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, buffer, nullptr);
    // A return of MAX_PATH or more is the size that would be needed, and 0 is an error; both fall
    // back to the path as given.
    return n > 0 && n < MAX_PATH ? std::string(buffer, n) : path;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dllPath = FullPath(argc > 1 ? argv[1] : "gbn.dll");
    std::string dir = FullPath(argc > 2 ? argv[2] : ".");
    // The result is ignored because the call also fails when the directory already exists; one
    // that cannot be used shows up when the source file is written.
    CreateDirectoryA(dir.c_str(), nullptr);
    if (!dir.empty() && dir.back() != '\\') dir += '\\';

    std::shared_ptr<gbnclient::Plugin> plugin;
    const gbnclient::Error loaded = gbnclient::Plugin::Load(dllPath, plugin);
    if (!Check(!loaded, "the client loads " + dllPath + " and finds all " + Str(gbnclient::EntryPointCount()) +
                            " decorated entry points" + (loaded ? ": " + loaded.text : std::string())))
        return 1;
    Check(gbnclient::EntryPointCount() == 103, "the entry table holds " + Str(gbnclient::EntryPointCount()) +
                                                   " entry points, of 103");
    const Api& api = plugin->entries();
    CheckNoOtherSpelling(static_cast<HMODULE>(plugin->library()));
    CheckUnknownHandle(api);

    // the probe and the refusal
    const std::string source = dir + "wine_source.gbn";
    const std::string saved = dir + "wine_saved.gbn";
    const std::string text = dir + "not_gbn.gbn";
    // A copy left by an earlier run has to go, or the checks after the save could pass on old
    // bytes.
    DeleteFileA(saved.c_str());
    const std::vector<unsigned char> file = MakeGbn();
    if (!Check(WriteFile(source, file.data(), file.size()), "wrote " + source + ", " + Str(file.size()) + " bytes"))
        return 1;
    const char notGbn[] = "oasis binary data, but not in upper case\r\n";
    // The - 1 leaves out the terminating zero. A failed write would still be noticed: an absent
    // .gbn name probes as 50, as the check on absent.Gbn shows, not as the 0 expected here.
    WriteFile(text, notGbn, sizeof notGbn - 1);
    Check(api.GetProfileType(source.c_str()) == GBN_PROFILE_TYPE, "GetProfileType of the GBN file is 50");
    Check(api.GetProfileType(text.c_str()) == 0, "GetProfileType of a .gbn file without the signature is 0");
    Check(api.GetProfileType((dir + "absent.Gbn").c_str()) == GBN_PROFILE_TYPE,
          "GetProfileType of an absent name ending .Gbn is 50");
    // Cleared first so that an error count of 1 means NewGDB itself reported once, and again
    // afterwards so that a later failed check does not print this expected error.
    QXHost_ClearErrors();
    void* unused = nullptr;
    _GDB_CreateParam create;
    std::memset(&create, 0, sizeof create);
    const int refused = api.NewGDB(&unused, source.c_str(), 0, create);
    Check(refused == -1 && QXHost_LastErrorCode() == QXERR_NEW_GDB_REFUSED && QXHost_ErrorCount() == 1 &&
              unused == nullptr,
          "NewGDB returns " + Str(refused) + " and reports " + Str(QXHost_LastErrorCode()));
    QXHost_ClearErrors();
    QXWND window = reinterpret_cast<QXWND>(static_cast<uintptr_t>(0x1234));
    api.SetGDBWinHandle(window);
    Check(api.GetGDBWinHandle() == window, "GetGDBWinHandle gives back the window set by SetGDBWinHandle");
    api.SetGDBWinHandle(nullptr);

    // open and read
    std::unique_ptr<gbnclient::OpenedFile> first;
    const gbnclient::Error opened = plugin->Open(source, first);
    if (!Check(!opened, "open " + source + (opened ? ": " + opened.text : std::string()))) return 1;
    Check(api.GetGDBHandle(source.c_str()) != nullptr, "GetGDBHandle finds the open file by name");
    char name[256] = {0};
    const bool named = api.GetGDBFileName(first->handle(), name, sizeof name);
    Check(named && std::strlen(name) > 0, std::string("GetGDBFileName gives ") + name);
    Contents before;
    const bool readFirst = ReadContents(api, *first, "source", before);

    // save through the plug-in, then open what it wrote
    if (readFirst) {
        const gbnclient::Error e = first->Save(saved, first->fields());
        Check(!e, "save " + saved + (e ? ": " + e.text : std::string()));
        Check(ReadStart(saved, 21) == "OASIS BINARY DATABASE", "the saved file starts with its signature");
        Check(plugin->IsGbn(saved), "the probe takes the saved file for GBN");

        // Opened while the source is still open, so the two must have different handles.
        std::unique_ptr<gbnclient::OpenedFile> second;
        const gbnclient::Error reopened = plugin->Open(saved, second);
        if (Check(!reopened && second->handle() != first->handle(),
                  "open " + saved + (reopened ? ": " + reopened.text : std::string()))) {
            Contents after;
            if (ReadContents(api, *second, "saved", after)) {
                // Both sides passed the count checks in ReadContents, so the field lists are
                // equally long and one index serves both. Names are compared over their full
                // width, including what follows the terminator.
                bool same = after.values == before.values && after.lines.size() == before.lines.size();
                for (size_t i = 0; same && i < after.fields.size(); ++i)
                    same = std::memcmp(after.fields[i].Name, before.fields[i].Name, sizeof after.fields[i].Name) == 0 &&
                           after.fields[i].DataType == before.fields[i].DataType;
                Check(same, "the saved file reads back the same fields, lines and value bytes");
            }
            Check(!second->Close(), "the saved file closes");
        }
    }
    // Kept from before the close to be tried again afterwards: the entry point must return 0 and
    // leave count at -1.
    void* const handle = first->handle();
    Check(!first->Close(), "the source file closes");
    int count = -1;
    Check(api.GetNumberOfFields(handle, &count) == 0 && count == -1, "a closed handle is unknown to the entry points");
    Check(QXHost_RegisteredCount() == 0 && QXHost_OpenFileCount() == 0,
          "nothing stays registered or open: " + Str(QXHost_RegisteredCount()) + " registered, " +
              Str(QXHost_OpenFileCount()) + " files");

    // The opened file goes before the plug-in it works through. api is a reference obtained from
    // the plug-in, so it must not be used past this point.
    first.reset();
    plugin.reset();
    std::printf("wine host: %d checks, %d failed\n", g_checks, g_failures);
    return g_failures == 0 ? 0 : 1;
}
