// ASEG-GDF2 in and out: hand-written pairs of every form delivered files
// take and of every fault, read into GBN and looked at through the core;
// and round trips both ways of files the core writer makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/aseg.h"
#include "exchange/file_sink.h"
#include "gbn/core/file.h"
#include "gbn/core/host_codes.h"
#include "gbn/core/writer.h"

namespace {

namespace fs = std::filesystem;
namespace core = gbn::core;
namespace ex = gbn::exchange;

// A scratch directory for one test case, removed with all it holds when the object goes out of
// scope. Hand it on by reference, as Import takes it: the destructor of a copy would delete the
// directory while the first object still uses it.
class Dir {
public:
    Dir() {
        std::random_device r;
        m_path = fs::temp_directory_path() / ("gbn-aseg-" + std::to_string(r()) + std::to_string(r()));
        fs::create_directories(m_path);
    }
    ~Dir() {
        std::error_code ec;
        // The overload with an error code does not throw on a file system error, which would end
        // the program from inside a destructor; a directory that cannot be removed is simply left.
        fs::remove_all(m_path, ec);
    }
    std::string Put(const std::string& name, const std::string& text) const {
        const std::string p = Path(name);
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before the path is handed back to be read. Binary mode keeps CRLF and
        // odd bytes exactly as the test wrote them.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string Path(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

// Keeps what a writer sends in memory and never reports a failure. It stays empty until the first
// write, which is how the fault tests tell that nothing was written.
struct MemorySink final : core::ByteSink {
    std::vector<unsigned char> bytes;
    bool Write(const void* data, size_t n) override {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + n);
        return true;
    }
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// The same moment and text on each call, so that two files made from the same input can be
// compared byte for byte. The .des text expected in the round trip is built from these values.
core::HeaderStamp Stamp() { return {2024, 3, 12, 8, 54, 17, "test"}; }

// HOST_UINT8 and HOST_UINT32 have no name here and show as "?". The round trip writes both, but
// there the channels are compared for the imported file alone, where they have become i16 and f64.
const char* TypeName(int t) {
    switch (t) {
    case core::HOST_INT8: return "i8";
    case core::HOST_UINT16: return "u16";
    case core::HOST_INT16: return "i16";
    case core::HOST_INT32: return "i32";
    case core::HOST_FLOAT32: return "f32";
    case core::HOST_FLOAT64: return "f64";
    default: return "?";
    }
}

// A single as the few digits it was read from.
std::string Number(double v, bool single) {
    // Said in words because printf's own spelling of a NaN, sign included, differs between
    // platforms.
    if (std::isnan(v)) return "nan";
    char t[64];
    // Whole numbers are written out in full: 3000000000 would otherwise come out of the loop below
    // as 3e+09, and 4100000 as 4.1e+06.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(t, sizeof t, "%.0f", v);
        return t;
    }
    // Adds digits until the text reads back to the same value; 17 are enough for a double.
    // 53480.25 fails at 6 digits and stops at 7. A single is compared as a float: 123.45 kept in
    // float32 is about 123.449997 as a double, yet "123.45" gives the same float, so 6 digits will
    // do.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(t, sizeof t, "%.*g", digits, v);
        const double back = std::strtod(t, nullptr);
        if (single ? static_cast<float>(back) == static_cast<float>(v) : back == v) break;
    }
    return t;
}

// What a GBN file holds, in words: channels, lines, then every value.
struct Seen {
    // A channel reads name:type:width.decimals, then xN for an array and the marked extras, as in
    // "EM:f32:10.3x4:u=ppm". A line reads number/type, flight, date and fiducials, as in "1010/0
    // f1 d0 1000-1001". In values a comma parts numbers, "; " parts channels and " | " parts
    // lines.
    std::string channels, lines, values;
};

// Reads the file through the core reader and not through the importer, so a mistake in the
// importer is not repeated in the check. On failure why holds the reader's message, and seen may
// be filled in part.
bool Look(const std::vector<unsigned char>& bytes, Seen& seen, std::string& why) {
    core::MemorySource source(bytes.data(), bytes.size());
    core::File file;
    core::Error e;
    if (!file.Open(source, e)) return why = e.text, false;
    seen = Seen();
    for (const core::Channel& c : file.channels()) {
        seen.channels += (seen.channels.empty() ? "" : " ") + c.name + ":" + TypeName(c.hostType) + ":" +
                         std::to_string(c.def.showWidth) + "." + std::to_string(c.def.showDecimals);
        if (c.arrayWidth > 1) seen.channels += "x" + std::to_string(c.arrayWidth);
        if (!c.Units().empty()) seen.channels += ":u=" + c.Units();
        if (!c.Label().empty()) seen.channels += ":l=" + c.Label();
        if (!c.Class().empty()) seen.channels += ":c=" + c.Class();
        if (!c.Attribute(5).empty()) seen.channels += ":pj=" + c.Attribute(5);
    }
    for (size_t li = 0; li < file.lines().size(); ++li) {
        const core::Line& l = file.lines()[li];
        seen.lines += (seen.lines.empty() ? "" : "; ") + std::to_string(l.number) + "/" + std::to_string(l.lineType) +
                      " f" + std::to_string(l.flight) + " d" + std::to_string(l.date) + " " + std::to_string(l.startFid) +
                      "-" + std::to_string(l.endFid);
        for (size_t c = 0; c < file.channels().size(); ++c) {
            // The count covers the elements of arrays too: two records of a channel of four give
            // eight values, the first record's four before the second's.
            std::vector<double> v(static_cast<size_t>(file.ValueCount(static_cast<int>(li), static_cast<int>(c))));
            // Values of all types are asked for as doubles, which hold float32 and integers of up
            // to 32 bits exactly, so one buffer type serves all channels. The size is given in
            // bytes, hence the 8.
            core::Destination d{static_cast<int>(c), v.data(), static_cast<int64_t>(v.size() * 8), core::HOST_FLOAT64};
            if (!file.Load(static_cast<int>(li), &d, 1, core::AllFids, e)) return why = e.text, false;
            // Channel 0 opens a new line's values, so it is set off by " | "; the very first entry
            // gets no separator.
            seen.values += (seen.values.empty() ? "" : c == 0 ? " | " : "; ") + file.channels()[c].name + "=";
            // Taken from the channel's stored type, because the loaded values are doubles by now
            // and no longer show how many digits they deserve.
            const bool single = file.channels()[c].hostType == core::HOST_FLOAT32;
            for (size_t i = 0; i < v.size(); ++i) seen.values += (i ? "," : "") + Number(v[i], single);
        }
    }
    return true;
}

// The outcome of one import. Each note ends in a newline, so counting newlines counts notes; gbn
// holds the bytes written, none if the scan failed.
struct Imported {
    bool ok = false;
    ex::AsegError error;
    std::string notes;
    MemorySink gbn;
};

// Puts the pair into dir, scans it and then writes the GBN into memory. Write runs only after a
// good Scan, so a fault found while scanning leaves r.gbn empty. The definition comes first here,
// while Scan takes the data path first.
Imported Import(const Dir& dir, const std::string& dfn, const std::string& dat, ex::AsegImportOptions options = {}) {
    Imported r;
    // The names s.dfn and s.dat are relied on elsewhere: files beside the pair are called s.prj
    // and s.MET, and the expected messages begin with names such as s.dat:292.
    const std::string dfnPath = dir.Put("s.dfn", dfn), datPath = dir.Put("s.dat", dat);
    ex::AsegImport import;
    auto note = [&](const std::string& text) { r.notes += text + "\n"; };
    r.ok = import.Scan(datPath, dfnPath, options, note, r.error) && import.Write(r.gbn, Stamp(), r.error);
    return r;
}

// ---- the forms delivered files take ----

struct Variant {
    // Shown by SCOPED_TRACE when a check fails, to tell which row of the table it was.
    const char* name;
    const char* dfn;
    const char* dat;
    // Must equal Seen::channels in full. The type follows the values and not the format alone: of
    // two F12.2 fields EASTING becomes f64, as 500012.37 would turn into 500012.375 in a float32,
    // while NORTHING's 4100000 and 4100100 fit f32.
    const char* channels;
    // Must equal Seen::lines in full. Line, flight, date and a whole-number fiducial end up here
    // and not among the channels. A pair without them gets flight 1, date 0 and rows numbered from
    // 0, as in "10/0 f1 d0 0-1".
    const char* lines;
    // Must equal Seen::values in full. The null of a real field shows as nan, also for a single
    // element of an array: -9999.999 in EM gives "1.25,nan,3.75,5".
    const char* values;
    const char* note;  // a part of what the user is told; "" for nothing
    std::string line = "";  // --line
    bool lossy = false;
    // Null for most rows. The part before the first '=' is the file name and the rest its text,
    // which may hold further '=' signs.
    const char* beside = nullptr;  // a .prj or .met beside the pair, "s.prj=TEXT"
};

// In the row on integers the range of a field picks its type: -5 to 5 gives i8, 1000 and -1000
// i16, 40000 without negatives u16, -40000 i32, and 3000000000 goes to f64. The NULL=-9999 of
// field F stays the number -9999 there, and the user is told.
const Variant VARIANTS[] = {
    {"the standard's example: comment records, nulls, an array, units, long names, coordinates",
     "DEFN   ST=RECD,RT=COMM;RT:A4;COMMENTS:A76\n"
     "DEFN 1 ST=RECD,RT=;LINE:I10:NAME=line number\n"
     "DEFN 2 ST=RECD,RT=;FLIGHT:I6:NAME=flight number\n"
     "DEFN 3 ST=RECD,RT=;FID:F12.1:NAME=fiducial\n"
     "DEFN 4 ST=RECD,RT=;EASTING:F12.2:UNIT=m\n"
     "DEFN 5 ST=RECD,RT=;NORTHING:F12.2:UNIT=m\n"
     "DEFN 6 ST=RECD,RT=;MAG:F10.2:UNIT=nT,NULL=-99999.99,NAME=total magnetic intensity\n"
     "DEFN 7 ST=RECD,RT=;EM:4F10.3:UNIT=ppm,NULL=-9999.999\n"
     "DEFN 8 ST=RECD,RT=;END DEFN\n",
     "COMM survey of nowhere\n"
     "      1010     1      1000.0   500000.00  4100000.00  53480.25     1.250     2.500     3.750     5.000\n"
     "      1010     1      1001.0   500012.37  4100000.00 -99999.99     1.250 -9999.999     3.750     5.000\n"
     "      1020     2      2000.0   500010.00  4100100.00  53481.00     1.000     2.000     3.000     4.000\n",
     "EASTING:f64:12.2:u=m:c=PCS NORTHING:f32:12.2:u=m:c=PCS MAG:f32:10.2:u=nT:l=total magnetic intensity "
     "EM:f32:10.3x4:u=ppm",
     "1010/0 f1 d0 1000-1001; 1020/0 f2 d0 2000-2000",
     "EASTING=500000,500012.37; NORTHING=4100000,4100000; MAG=53480.25,nan; EM=1.25,2.5,3.75,5,1.25,nan,3.75,5 | "
     "EASTING=500010; NORTHING=4100100; MAG=53481; EM=1,2,3,4",
     ""},
    {"no blanks after DEFN, ST=RECORD, RT=DATA with tagged rows, lower case, END DEFN after the last field, CRLF",
     "DEFN001ST=RECORD,RT=DATA;RT:A4;LINE:i6;FID:i6;flight:I3\r\n"
     "DEFN002ST=RECORD,RT=DATA;Mag:f9.1:UNITS=nT;END DEFN\r\n",
     "DATA  1010  1001  7  50000.5\r\n"
     "DATA  1010  1002  7  50001.5\r\n",
     "Mag:f32:9.1:u=nT", "1010/0 f7 d0 1001-1002", "Mag=50000.5,50001.5", ""},
    {"a tag declared but rows without it; END DEFN on a line of its own; no fiducial",
     "DEFN 1 ST=RECD,RT=DATA;RT:A4;LINE:I5;X:F8.1\n"
     "END DEFN\n",
     "   10  1234.5\n"
     "   10  1234.6\n",
     "X:f32:8.1:c=PCS", "10/0 f1 d0 0-1", "X=1234.5,1234.6", ""},
    {"values that do not stand in the definition's columns, separated by blanks",
     "DEFN ST=RECD,RT=;LINE:I10;FID:I10;MAG:F10.2\n",
     "1010 1 53480.25\n"
     "1010 2 -12.5\n",
     "MAG:f32:10.2", "1010/0 f1 d0 1-2", "MAG=53480.25,-12.5", "read as blank-separated"},
    {"other names of the key fields, and dates of six digits",
     "DEFN ST=RECD,RT=;LINE_NO:I6;FLT:I4;FIDUCIAL:I6;DATE:I7;ALT:F6.1\n",
     "    10   3     5 240312  80.5\n"
     "    20   4     7 991231  81.5\n",
     "ALT:f32:6.1", "10/0 f3 d20240312 5-5; 20/0 f4 d19991231 7-7", "ALT=80.5 | ALT=81.5", ""},
    {"--line names the line field; LINE is then a channel",
     "DEFN ST=RECD,RT=;TRACK:I6;LINE:I6;FID:I6\n",
     "     1    -5     0\n"
     "     1    -5     1\n",
     "LINE:i8:6.0", "1/0 f1 d0 0-1", "LINE=-5,-5", "", "TRACK"},
    {"a fiducial of half steps is kept as a channel and the rows are numbered from 0",
     "DEFN ST=RECD,RT=;LINE:I6;FID:F8.1;MAG:F8.1\n",
     "    10    10.5     1.0\n"
     "    10    11.0     2.0\n",
     "FID:f32:8.1 MAG:f32:8.1", "10/0 f1 d0 0-1", "FID=10.5,11; MAG=1,2", "kept as a channel"},
    {"integers take the narrowest type; a null of an integer field is kept as its value",
     "DEFN ST=RECD,RT=;LINE:I3;A:I4;B:I6;C:I6;D:I7;E:I11;F:I6:NULL=-9999\n",
     "  1  -5  1000 40000 -40000 3000000000 -9999\n"
     "  1   5 -1000     0      0          0     3\n",
     "A:i8:4.0 B:i16:6.0 C:u16:6.0 D:i32:7.0 E:f64:11.0 F:i16:6.0", "1/0 f1 d0 0-1",
     "A=-5,5; B=1000,-1000; C=40000,0; D=-40000,0; E=3000000000,0; F=-9999,3", "kept as the value"},
    {"exponents, also Fortran's D, and a real float32 cannot keep",
     "DEFN ST=RECD,RT=;LINE:I3;P:E12.4;Q:D12.4;R:E16.8\n",
     "  1  1.2345E+02   1.5D-03  1.23456789E+00\n",
     "P:f32:12.4 Q:f32:12.4 R:f64:16.8", "1/0 f1 d0 0-0", "P=123.45; Q=0.0015; R=1.23456789", ""},
    {"a text field dropped under --lossy",
     "DEFN ST=RECD,RT=;LINE:I4;NOTE:A8;MAG:F6.1\n",
     "  10 hello    1.5\n",
     "MAG:f32:6.1", "10/0 f1 d0 0-0", "MAG=1.5", "text field 'NOTE' dropped", "", true},
    {"a projection record names the coordinate system of the coordinates",
     "DEFN 1 ST=RECD,RT=PROJ;RT:A4;COORDSYS:A40\n"
     "DEFN 2 ST=RECD,RT=;LINE:I4;EASTING:F10.1;LATITUDE:F10.5\n",
     "PROJ GDA94 / MGA zone 54\n"
     "  10  500000.5 -30.12345\n",
     "EASTING:f32:10.1:c=PCS:pj=GDA94 / MGA zone 54 LATITUDE:f32:10.5:c=GCS:pj=GDA94 / MGA zone 54",
     "10/0 f1 d0 0-0", "EASTING=500000.5; LATITUDE=-30.12345", ""},
    {"a .prj beside the pair names it as well",
     "DEFN ST=RECD,RT=;LINE:I4;Y:F10.1\n",
     "  10 6100000.5\n",
     "Y:f32:10.1:c=PCS:pj=WGS 84 / UTM zone 50S", "10/0 f1 d0 0-0", "Y=6100000.5", "", "", false,
     "s.prj=PROJCS[\"WGS 84 / UTM zone 50S\",GEOGCS[\"WGS 84\"]]"},
    {"and a .met that speaks of one",
     "DEFN ST=RECD,RT=;LINE:I4;LON:F10.5\n",
     "  10 145.12345\n",
     "LON:f64:10.5:c=GCS:pj=GDA94", "10/0 f1 d0 0-0", "LON=145.12345", "", "", false,
     "s.MET=SURVEY NAME: Nowhere\nCOORDINATE SYSTEM = GDA94\n"},
};

TEST(AsegImport, ReadsEveryFormTheDefinitionAndTheDataTake) {
    for (const Variant& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        // A new directory for each variant: a .prj or .met left by one would otherwise give its
        // coordinate system to the next.
        Dir dir;
        if (v.beside) {
            const std::string b = v.beside;
            // Splits at the first '=': "s.prj=PROJCS[...]" makes a file s.prj holding
            // "PROJCS[...]". The other variant of this kind writes s.MET, so the extension must be
            // found in capitals as well.
            dir.Put(b.substr(0, b.find('=')), b.substr(b.find('=') + 1));
        }
        ex::AsegImportOptions options;
        options.line = v.line;
        options.lossy = v.lossy;
        const Imported r = Import(dir, v.dfn, v.dat, options);
        // An ASSERT that fails leaves the test, and the variants after this one are not run. The
        // EXPECT checks below go on, so that one run shows all that differs in a variant.
        ASSERT_TRUE(r.ok) << r.error.Message();
        Seen seen;
        std::string why;
        ASSERT_TRUE(Look(r.gbn.bytes, seen, why)) << why;
        EXPECT_EQ(seen.channels, v.channels);
        EXPECT_EQ(seen.lines, v.lines);
        EXPECT_EQ(seen.values, v.values);
        // An empty note asks for silence: a variant expected to read cleanly fails as soon as the
        // importer says anything.
        if (*v.note) EXPECT_NE(r.notes.find(v.note), std::string::npos) << r.notes;
        else EXPECT_EQ(r.notes, "");
    }
}

// None of the three records stands in the columns of I10, I10 and F10.2, so a note given per
// record would come three times. Import ends each note with a newline, and one newline is
// expected.
TEST(AsegImport, SaysABlankSeparatedFileOnce) {
    Dir dir;
    const Imported r = Import(dir, "DEFN ST=RECD,RT=;LINE:I10;FID:I10;MAG:F10.2\n", "1 1 1.5\n1 2 2.5\n1 3 3.5\n");
    ASSERT_TRUE(r.ok) << r.error.Message();
    EXPECT_EQ(std::count(r.notes.begin(), r.notes.end(), '\n'), 1) << r.notes;
}

// ---- the faults ----

struct Bad {
    const char* name;
    const char* dfn;
    const char* dat;
    const char* file;  // "dfn" or "dat"
    // The line of that file counted from 1, comment records included; 0 when the fault belongs to
    // the file as a whole, such as a missing line field.
    int64_t record;
    // Counted from 1, both ends included, and 0 when no columns apply. They may span the whole
    // field or the characters alone: '50a0.5' is reported at 5-12, the full F8.1 field, and the
    // array element 'x.0' at 12-14. A field missing from a short row is given the columns it
    // should have had, 11-16.
    int first, last;   // columns
    const char* text;  // a part of the message
};

// Faults of the definition with an empty data text must be found before the data is looked at, or
// "no data records" would be reported instead. Field names clash whatever their case, as MAG and
// mag do. The text field is refused here because the options are left at their defaults; under
// lossy the same kind of field is dropped.
const Bad BAD[] = {
    {"a definition without data fields", "DEFN ST=RECD,RT=COMM;RT:A4;COMMENTS:A76\nDEFN ST=RECD,RT=;END DEFN\n",
     "COMM x\n", "dfn", 0, 0, 0, "has no data fields"},
    {"an unknown format", "DEFN 1 ST=RECD,RT=;LINE:I4\nDEFN 2 ST=RECD,RT=;MAG:G10.2\n", "", "dfn", 2, 0, 0,
     "unknown format 'G10.2'"},
    {"a duplicated field name", "DEFN ST=RECD,RT=;LINE:I4;MAG:F6.1\nDEFN ST=RECD,RT=;mag:F6.1\n", "", "dfn", 2, 0, 0,
     "'mag' is defined twice"},
    {"a text field", "DEFN ST=RECD,RT=;LINE:I4;NOTE:A8\n", "", "dfn", 1, 0, 0, "'NOTE' is text (A8)"},
    {"no line field", "DEFN ST=RECD,RT=;TRACK:I4;MAG:F6.1\n", "   1   1.0\n", "dat", 0, 0, 0, "no line field"},
    {"a row too short", "DEFN ST=RECD,RT=;LINE:I4;A:F6.1;B:F6.1\n", "  10   1.0   2.0\n  10   1.0\n", "dat", 2, 11, 16,
     "too short: it ends before field 'B'"},
    {"letters in a number", "DEFN ST=RECD,RT=;LINE:I4;MAG:F8.1\n", "  10  5000.5\n  10  50a0.5\n", "dat", 2, 5, 12,
     "field 'MAG': '50a0.5' is not a number"},
    {"a value out of its type's range", "DEFN ST=RECD,RT=;LINE:I4;N:I20\n", "  10   99999999999999999\n", "dat", 1, 5, 24,
     "out of range"},
    {"a real beyond a double", "DEFN ST=RECD,RT=;LINE:I4;X:E10.2\n", "  10  1.0E+999\n", "dat", 1, 7, 14,
     "'1.0E+999' is out of range"},
    {"an integer field holding a real", "DEFN ST=RECD,RT=;LINE:I4;N:I6\n", "  10   1.5\n", "dat", 1, 5, 10,
     "'1.5' is not an integer"},
    {"a line that comes back", "DEFN ST=RECD,RT=;LINE:I4;MAG:F6.1\n", "  10   1.0\n  20   1.0\n  10   2.0\n", "dat", 3, 0,
     0, "line 10 appears again; its rows began on line 1"},
    {"a date off the calendar", "DEFN ST=RECD,RT=;LINE:I4;DATE:I9;MAG:F6.1\n", "  10 20241332   1.0\n", "dat", 1, 5, 13,
     "'20241332' is not a calendar date"},
    {"an element of an array", "DEFN ST=RECD,RT=;LINE:I4;EM:3F5.1\n", "  10  1.0  x.0  3.0\n", "dat", 1, 12, 14,
     "field 'EM[1]': 'x.0' is not a number"},
    {"no data records", "DEFN ST=RECD,RT=;LINE:I4;MAG:F6.1\n", "COMM nothing\n", "dat", 0, 0, 0, "no data records"},
};

TEST(AsegImport, RefusesBadInputNamingTheFileTheRecordAndTheColumns) {
    for (const Bad& b : BAD) {
        SCOPED_TRACE(b.name);
        Dir dir;
        const Imported r = Import(dir, b.dfn, b.dat);
        ASSERT_FALSE(r.ok);
        // A refused pair must not leave part of a GBN file in the sink.
        EXPECT_TRUE(r.gbn.bytes.empty()) << "nothing is written";
        // The error has to carry the full path of the file at fault, not just which of the two it
        // was.
        EXPECT_EQ(r.error.file, dir.Path(std::string("s.") + b.file));
        EXPECT_EQ(r.error.record, b.record);
        EXPECT_EQ(r.error.firstColumn, b.first);
        EXPECT_EQ(r.error.lastColumn, b.last);
        EXPECT_NE(r.error.text.find(b.text), std::string::npos) << r.error.Message();
    }
}

TEST(AsegImport, FindsThePairBesideInAnyCaseOrWhereNamed) {
    Dir dir;
    // The extensions differ in case on purpose: the search for the partner may not depend on both
    // being written alike.
    const std::string dat = dir.Put("SURVEY.DAT", ""), dfn = dir.Put("SURVEY.dfn", "");
    std::string a, b;
    ex::AsegError e;
    // Either file of the pair may be given first. The data path comes back in a and the definition
    // path in b, whichever it was; an empty second argument asks for a search beside the file.
    ASSERT_TRUE(ex::FindAsegPair(dat, "", a, b, e)) << e.Message();
    EXPECT_EQ(b, dfn);
    ASSERT_TRUE(ex::FindAsegPair(dfn, "", a, b, e)) << e.Message();
    EXPECT_EQ(a, dat);
    // SURVEY.dfn lies in the same directory, but the name before the extension differs, so it must
    // not be taken as the partner of other.dat.
    const std::string alone = dir.Put("other.dat", "");
    EXPECT_FALSE(ex::FindAsegPair(alone, "", a, b, e));
    EXPECT_NE(e.text.find("no definition file beside it"), std::string::npos) << e.text;
    // A definition named outright is used even though its name does not match the data file.
    ASSERT_TRUE(ex::FindAsegPair(alone, dfn, a, b, e));
    EXPECT_EQ(b, dfn);
    // The new extension takes the case of the old one: .DAT gives .DFN, and .dat leaves .des as it
    // is.
    EXPECT_EQ(ex::SiblingPath("x/OUT.DAT", ".dfn"), "x/OUT.DFN");
    EXPECT_EQ(ex::SiblingPath("x/out.dat", ".des"), "x/out.des");
}

// A file read in pieces by threads gives what one reader gives: the same
// bytes, the same faults at the same records, the same things said.
TEST(AsegImport, PiecesReadAtOnceGiveWhatOneReaderGives) {
    // The widths 6, 6, 9, 10 and 6 must stay the same as those in the snprintf format below;
    // otherwise records would leave their columns and the cases would test something else.
    const char* dfn = "DEFN ST=RECD,RT=;LINE:I6;FID:I6;DATE:I9;MAG:F10.2:NULL=-99999.99;N:I6\n";
    auto record = [](int line, int fid, int date, const char* mag, int n) {
        char t[128];
        std::snprintf(t, sizeof t, "%6d%6d%9d%10s%6d\n", line, fid, date, mag, n);
        return std::string(t);
    };
    // Line l (from 0) is numbered 10 * (l + 1), has fiducials from 100 up and the date 20240301 +
    // l % 3; each seventh row, from the first, holds the null. The edits below count on this
    // pattern.
    auto survey = [&](int lines, int rows) {
        std::string dat = "COMM made for the test\n";
        for (int l = 0; l < lines; ++l)
            for (int r = 0; r < rows; ++r)
                dat += record(10 * (l + 1), 100 + r, 20240301 + l % 3, r % 7 == 0 ? "-99999.99" : "123.45", l * r % 300);
        return dat;
    };
    struct Case {
        const char* name;
        std::string dat;
        const char* said;  // a part of the error or of the notes
    };
    std::string fidBreak = survey(6, 50), reappear = survey(6, 50), bad = survey(6, 50), blanks = survey(6, 50),
                dateBreak = survey(6, 50);
    fidBreak.replace(fidBreak.rfind(record(60, 140, 20240302, "123.45", 0).substr(0, 12)), 12, "    60   777");
    reappear += record(20, 1000, 20240302, "1.00", 1);
    bad.replace(bad.rfind("123.45"), 6, "12x.45");
    blanks += "60 150 20240302 1.5 2\n";
    dateBreak.replace(dateBreak.rfind("20240302"), 8, "20240309");
    // 301 records: a comment, then six lines of 50
    const Case cases[] = {{"a survey", survey(8, 60), "flight 1 has lines of the dates 20240301 and 20240302"},
                          {"a fiducial that breaks late", fidBreak, "s.dat:292: fiducial 'FID' is not whole numbers"},
                          {"a line that comes back late", reappear, "s.dat:302: line 20 appears again; its rows began on line 52"},
                          {"letters late", bad, "s.dat:300: columns 22-31: field 'MAG': '12x.45' is not a number"},
                          {"blank-separated late", blanks, "read as blank-separated (from line 302)"},
                          {"a date that changes late", dateBreak, "s.dat:251: the date changes within a line"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dir dir;
        ex::AsegImportOptions one, pieces;
        // A record is 38 bytes with its newline, so six lines of 50 rows make 11423 bytes with the
        // comment: more than one piece.
        pieces.pieceBytes = 8000;  // the file in pieces, and each line
        // Both imports write the same text to the same directory, so the paths inside their
        // messages agree and the messages can be compared whole.
        const Imported a = Import(dir, dfn, c.dat, one), b = Import(dir, dfn, c.dat, pieces);
        // The cases do not say whether the import should succeed, as several of them are faults;
        // what counts is that both ways of reading end alike.
        EXPECT_EQ(a.ok, b.ok);
        EXPECT_EQ(a.error.Message(), b.error.Message());
        EXPECT_EQ(a.notes, b.notes);
        EXPECT_EQ(a.gbn.bytes, b.gbn.bytes);
        // Without this the two could agree by both missing the fault or note that the case was
        // made for.
        EXPECT_NE((a.error.Message() + a.notes).find(c.said), std::string::npos) << a.error.Message() << a.notes;
    }
}

// Whatever a pair holds, the import ends with the file written or with a
// fault named, never a crash: every prefix of the example and bytes changed
// at random (run under the sanitizers, this is what finds an overrun).
TEST(AsegImport, EveryPrefixAndChangedByteEndsInAFileOrAFault) {
    // A fixed seed makes each run change the same bytes, so a round that fails can be repeated.
    std::mt19937 random(26);
    // The characters that numbers, formats and records are made of, to get past the first checks
    // often, plus a control character and a byte beyond ASCII. The terminating zero is left out by
    // the - 1 where they are drawn.
    const char bytes[] = " .-+0123456789EeDd:;,=ADFI\r\n\t\x01\xff";
    for (int round = 0; round < 600; ++round) {
        // the example's forms first, then every other in turn
        const Variant& v = VARIANTS[round < 300 ? 0 : static_cast<size_t>(round) % (sizeof VARIANTS / sizeof VARIANTS[0])];
        std::string d = v.dfn, t = v.dat;
        // Odd rounds damage the definition and even rounds the data; the other file stays whole.
        std::string& target = round % 2 ? d : t;
        if (round % 300 < 60) {
            // The first 60 rounds of each 300 cut the text at thirtieths of its length, two rounds
            // for each cut: round 0 leaves the data empty, round 1 the definition, and round 59
            // keeps 29/30 of the definition.
            target.resize(target.size() * static_cast<size_t>(round % 300 / 2) / 30);
        } else {
            // One to four bytes change, by the round number; the same place may be drawn twice.
            // The target has not been cut in this branch, so its size is not zero for the modulo.
            for (int k = 0; k < 1 + round % 4; ++k)
                target[random() % target.size()] = bytes[random() % (sizeof bytes - 1)];
        }
        Dir dir;
        // Default options, so a variant that needs --line or --lossy may end in a fault here; that
        // is as good an ending as a file.
        const Imported r = Import(dir, d, t);
        if (r.ok) {
            Seen seen;
            std::string why;
            // Success is not taken on trust: the core reader has to open the file and load all its
            // values.
            EXPECT_TRUE(Look(r.gbn.bytes, seen, why)) << why;
        } else {
            EXPECT_FALSE(r.error.text.empty());
            EXPECT_TRUE(r.gbn.bytes.empty());
        }
    }
}

TEST(AsegImport, WhatIsWrittenIsReadBackValueByValue) {
    Dir dir;
    const std::string dfn = dir.Put("s.dfn", VARIANTS[0].dfn), dat = dir.Put("s.dat", VARIANTS[0].dat);
    ex::AsegImport import;
    ex::AsegError e;
    ASSERT_TRUE(import.Scan(dat, dfn, {}, nullptr, e)) << e.Message();
    const std::string out = dir.Path("s.gbn");
    std::FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ex::FileSink sink(f);
    ASSERT_TRUE(import.Write(sink, Stamp(), e)) << e.Message();
    // Must come before CheckWritten, which opens the file by its path: bytes still in the stream's
    // buffer would not be there to read.
    std::fclose(f);
    EXPECT_TRUE(import.CheckWritten(out, e)) << e.Message();
    // the last value's last byte, before the end record
    std::fstream edit(out, std::ios::in | std::ios::out | std::ios::binary);
    edit.seekg(-2, std::ios::end);
    const char c = static_cast<char>(edit.get());
    // Reading the byte moved the position on by one, and a file stream needs a seek between a read
    // and a write. This puts it back on the byte just read.
    edit.seekp(-2, std::ios::end);
    // Flipping one bit is sure to change the byte, whatever it was, and leaves the length of the
    // file alone. Only a comparison of the values can notice it.
    edit.put(static_cast<char>(c ^ 0x01));
    edit.close();
    EXPECT_FALSE(import.CheckWritten(out, e));
    EXPECT_EQ(e.text, "does not read back to the values written");
}

// ---- round trips ----

// The lines of a file made by the core writer, values as the test gives them.
struct Lines final : core::LineSource {
    struct L {
        core::WriterLine line;
        // Raw bytes in the type of the channel, all records of the line one after the other, with
        // the elements of an array side by side.
        std::vector<std::vector<unsigned char>> values;  // per channel
    };
    std::vector<L> lines;
    // The index of the line to hand out next, so the current one is next - 1. It is not set back,
    // which means one Lines object can be written once.
    size_t next = 0;
    Next NextLine(core::WriterLine& line) override {
        if (next == lines.size()) return Next::End;
        line = lines[next++].line;
        return Next::Line;
    }
    bool ReadValues(int channel, const core::WriterLine&, void* out, size_t bytes) override {
        const std::vector<unsigned char>& v = lines[next - 1].values[static_cast<size_t>(channel)];
        // A table whose length does not fit the channel is refused here, before the copy could run
        // past its end.
        if (v.size() != bytes) return false;
        std::memcpy(out, v.data(), bytes);
        return true;
    }
};

// Name T outright at the call. Left to be deduced, {1, 2, 3} would be ints: as long as three
// floats, so ReadValues would accept them, but with the wrong bits.
template <class T>
std::vector<unsigned char> Bytes(std::initializer_list<T> values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    size_t i = 0;
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof v);
    return out;
}

// bytes is the size of one element and has to fit type. The label is stored as the channel's
// comment, which an export gives as NAME; UNITS is added only when there is a unit.
core::WriterChannel Channel(const char* name, int type, int bytes, int width, int decimals, int array = 1,
                            const char* units = "", const char* label = "") {
    core::WriterChannel c;
    c.name = name;
    c.hostType = type;
    c.valueBytes = bytes;
    c.arrayWidth = array;
    c.showWidth = width;
    c.showDecimals = decimals;
    c.comment = label;
    if (*units) c.attributes.emplace_back("UNITS", units);
    return c;
}

struct Written {
    std::vector<core::WriterChannel> channels;
    // Used up once the file is written, as its position then stands at the end; bytes is what
    // later steps read.
    Lines lines;
    std::vector<unsigned char> bytes;
};

// Every type a channel takes, an array, NaN, three lines of two flights, a tie line.
void MakeSurvey(Written& w) {
    const float nanf = std::nanf("");
    const double nan = std::nan("");
    // The widths matter to the expected definition: all of them hold their channel's values with a
    // blank in front except X, whose 123456789.01 alone fills the 12 characters.
    w.channels = {Channel("I8", core::HOST_INT8, 1, 5, 0), Channel("U8", core::HOST_UINT8, 1, 5, 0),
                  Channel("I16", core::HOST_INT16, 2, 7, 0), Channel("U16", core::HOST_UINT16, 2, 7, 0),
                  Channel("I32", core::HOST_INT32, 4, 12, 0), Channel("U32", core::HOST_UINT32, 4, 12, 0),
                  Channel("MAG", core::HOST_FLOAT32, 4, 10, 2, 1, "nT", "total field"),
                  Channel("X", core::HOST_FLOAT64, 8, 12, 2, 1, "m"),
                  Channel("EM", core::HOST_FLOAT32, 4, 9, 3, 3, "ppm", "em, three gates")};
    auto line = [&](int32_t number, int32_t type, int32_t flight, int32_t date, int32_t first, int32_t last) {
        Lines::L l;
        l.line.head = core::WriterLineHeader(number, type, flight, date);
        l.line.startFid = first;
        l.line.endFid = last;
        return l;
    };
    Lines::L a = line(1010, 0, 1, 20240312, 100, 101);
    // The first line holds the lowest and highest value of each integer type. The lowest int32 is
    // written as a subtraction because 2147483648 by itself does not fit an int.
    a.values = {Bytes<int8_t>({-128, 127}), Bytes<uint8_t>({0, 255}), Bytes<int16_t>({-32768, 32767}),
                Bytes<uint16_t>({0, 65535}), Bytes<int32_t>({-2147483647 - 1, 2147483647}),
                Bytes<uint32_t>({0, 4294967295u}), Bytes<float>({53480.25f, nanf}), Bytes<double>({500012.37, -0.5}),
                Bytes<float>({1.25f, 2.5f, nanf, 0.125f, 0.001f, -3.5f})};
    Lines::L b = line(1020, 0, 1, 20240312, 0, 0);
    b.values = {Bytes<int8_t>({0}), Bytes<uint8_t>({1}), Bytes<int16_t>({2}), Bytes<uint16_t>({3}), Bytes<int32_t>({4}),
                Bytes<uint32_t>({5}), Bytes<float>({-1.5f}), Bytes<double>({nan}), Bytes<float>({1, 2, 3})};
    // The one line with a type other than 0 and with another flight and date, which makes the
    // export write the LINE_TYPE column.
    Lines::L c = line(9010, 2, 2, 20240313, 2000, 2000);
    c.values = {Bytes<int8_t>({1}), Bytes<uint8_t>({2}), Bytes<int16_t>({3}), Bytes<uint16_t>({4}), Bytes<int32_t>({5}),
                Bytes<uint32_t>({6}), Bytes<float>({7.75f}), Bytes<double>({123456789.01}), Bytes<float>({0, 0, 0})};
    w.lines.lines = {a, b, c};
    MemorySink sink;
    // ASSERT needs a function returning void, hence the result in w. A failure returns from here
    // alone, and the caller goes on with w.bytes empty.
    ASSERT_TRUE(core::WriteFile(sink, Stamp(), w.channels, w.lines).ok());
    w.bytes = sink.bytes;
}

struct Exported {
    bool ok = false;
    ex::AsegError error;
    std::string notes;
    MemorySink dfn, dat, des;
};

// The bytes are read from memory; "in.gbn" is just the name passed along with them. The three
// sinks must stand in the order definition, data, description.
Exported Export(const std::vector<unsigned char>& gbn, ex::AsegExportOptions options = {}) {
    Exported r;
    core::MemorySource source(gbn.data(), gbn.size());
    auto note = [&](const std::string& text) { r.notes += text + "\n"; };
    r.ok = ex::ExportAseg(source, "in.gbn", options, {&r.dfn, &r.dat, &r.des}, note, r.error);
    return r;
}

TEST(AsegRoundTrip, GbnToAsegAndBackKeepsEveryValueNameUnitAndLabel) {
    Written w;
    MakeSurvey(w);
    const Exported e = Export(w.bytes);
    ASSERT_TRUE(e.ok) << e.error.Message();
    // X grows from 12 to F13.2, since 123456789.01 takes 12 characters and a blank must part it
    // from the field before. The nulls are nines that leave a blank within the width, at most five
    // before the point: -99999.99 in F10.2 but -999.999 in F9.3.
    EXPECT_EQ(e.dfn.text(),
              "DEFN   ST=RECD,RT=COMM;RT:A4;COMMENTS:A76\n"
              "DEFN 1 ST=RECD,RT=;LINE:I10:NAME=line number\n"
              "DEFN 2 ST=RECD,RT=;LINE_TYPE:I2:NAME=line type\n"
              "DEFN 3 ST=RECD,RT=;FLIGHT:I6:NAME=flight number\n"
              "DEFN 4 ST=RECD,RT=;FID:I10:NAME=fiducial\n"
              "DEFN 5 ST=RECD,RT=;DATE:I9:NAME=date YYYYMMDD\n"
              "DEFN 6 ST=RECD,RT=;I8:I5\n"
              "DEFN 7 ST=RECD,RT=;U8:I5\n"
              "DEFN 8 ST=RECD,RT=;I16:I7\n"
              "DEFN 9 ST=RECD,RT=;U16:I7\n"
              "DEFN 10 ST=RECD,RT=;I32:I12\n"
              "DEFN 11 ST=RECD,RT=;U32:F12.0:NULL=-99999\n"
              "DEFN 12 ST=RECD,RT=;MAG:F10.2:UNIT=nT,NULL=-99999.99,NAME=total field\n"
              "DEFN 13 ST=RECD,RT=;X:F13.2:UNIT=m,NULL=-99999.99\n"
              "DEFN 14 ST=RECD,RT=;EM:3F9.3:UNIT=ppm,NULL=-999.999,NAME=em, three gates\n"
              "DEFN 15 ST=RECD,RT=;END DEFN\n");
    EXPECT_EQ(e.dat.text().substr(0, e.dat.text().find('\n') + 1),
              "      1010 0     1       100 20240312 -128    0 -32768      0 -2147483648           0  53480.25"
              "    500012.37    1.250    2.500 -999.999\n");
    EXPECT_EQ(e.des.text(), "COMM Date    : 2024/03/12\nCOMM Time    : 08:54:17\nCOMM Database: test\n");

    Dir dir;
    // The definition and data go back in exactly as exported, without the .des file.
    const Imported back = Import(dir, e.dfn.text(), e.dat.text());
    ASSERT_TRUE(back.ok) << back.error.Message();
    Seen before, after;
    std::string why;
    ASSERT_TRUE(Look(w.bytes, before, why)) << why;
    ASSERT_TRUE(Look(back.gbn.bytes, after, why)) << why;
    // Compared as text because types may change on the way: U8 returns as i16 and U32 as f64, but
    // whole numbers print alike in both. That is also why the channels are checked against a fixed
    // text and not against before.
    EXPECT_EQ(after.values, before.values);
    EXPECT_EQ(after.lines, before.lines);
    EXPECT_EQ(after.lines, "1010/0 f1 d20240312 100-101; 1020/0 f1 d20240312 0-0; 9010/2 f2 d20240313 2000-2000");
    EXPECT_EQ(after.channels,
              "I8:i8:5.0 U8:i16:5.0 I16:i16:7.0 U16:u16:7.0 I32:i32:12.0 U32:f64:12.0 MAG:f32:10.2:u=nT:l=total field "
              "X:f64:13.2:u=m:c=PCS EM:f32:9.3x3:u=ppm:l=em, three gates");

    // and ASEG-GDF2 made so comes back byte for byte
    const Exported again = Export(back.gbn.bytes);
    ASSERT_TRUE(again.ok) << again.error.Message();
    EXPECT_EQ(again.dfn.text(), e.dfn.text());
    EXPECT_EQ(again.dat.text(), e.dat.text());
}

TEST(AsegRoundTrip, AsegToGbnAndBackGivesTheValuesAtTheirFormats) {
    const char* dfn =
        "DEFN   ST=RECD,RT=COMM;RT:A4;COMMENTS:A76\n"
        "DEFN 1 ST=RECD,RT=;LINE:I10:NAME=line number\n"
        "DEFN 2 ST=RECD,RT=;FLIGHT:I6:NAME=flight number\n"
        "DEFN 3 ST=RECD,RT=;FID:I10:NAME=fiducial\n"
        "DEFN 4 ST=RECD,RT=;EASTING:F12.2:UNIT=m,NULL=-99999.99\n"
        "DEFN 5 ST=RECD,RT=;MAG:F10.2:UNIT=nT,NULL=-99999.99,NAME=total magnetic intensity\n"
        "DEFN 6 ST=RECD,RT=;COND:E12.4:UNIT=S/m,NULL=-99999.9999\n"
        "DEFN 7 ST=RECD,RT=;EM:4F10.3:UNIT=ppm,NULL=-9999.999\n"
        "DEFN 8 ST=RECD,RT=;END DEFN\n";
    const char* dat =
        "      1010     1      1000   500000.00  53480.25  1.2346E-05     1.250     2.500     3.750     5.000\n"
        "      1010     1      1001   500012.37 -99999.99  3.0000E-07     1.250 -9999.999     3.750     5.000\n"
        "      1020     2      2000   500010.00  53481.00  2.5000E-03     1.000     2.000     3.000     4.000\n";
    Dir dir;
    const Imported r = Import(dir, dfn, dat);
    ASSERT_TRUE(r.ok) << r.error.Message();
    const Exported e = Export(r.gbn.bytes);
    ASSERT_TRUE(e.ok) << e.error.Message();
    // The text can match in full because the input is already laid out as the exporter writes it.
    // With no line type and no date in the data, neither LINE_TYPE nor DATE appears, unlike in the
    // survey above.
    EXPECT_EQ(e.dfn.text(), dfn);
    EXPECT_EQ(e.dat.text(), dat);
}

TEST(AsegExport, RefusesWhatTheDecimalsWouldRoundUnlessWidenedOrLossy) {
    Written w;
    w.channels = {Channel("MAG", core::HOST_FLOAT64, 8, 8, 1), Channel("ALT", core::HOST_FLOAT64, 8, 6, 1)};
    Lines::L l;
    l.line.head = core::WriterLineHeader(10, 0, 1, 0);
    l.line.startFid = 5;
    l.line.endFid = 6;
    // 1.25 does not fit the one decimal of MAG. 123456789.5 does fit ALT's, but not its width of
    // 6, so the two channels test rounding and width apart.
    l.values = {Bytes<double>({1.5, 1.25}), Bytes<double>({123456789.5, std::nan("")})};
    w.lines.lines = {l};
    MemorySink sink;
    ASSERT_TRUE(core::WriteFile(sink, Stamp(), w.channels, w.lines).ok());

    Exported e = Export(sink.bytes);
    ASSERT_FALSE(e.ok);
    // The first record could have been written as it stands; the refusal must still come before
    // any output.
    EXPECT_TRUE(e.dat.bytes.empty() && e.dfn.bytes.empty());
    EXPECT_NE(e.error.text.find("channel 'MAG': 1.25 on line 10 at fid 6 would be written as 1.3 at 1 decimals"),
              std::string::npos) << e.error.text;

    ex::AsegExportOptions widened;
    // MAG alone is widened, by name. ALT is then F12.1 for the 11 characters of 123456789.5 and a
    // blank, while its null -99.9 still suits the display width of 6.
    widened.decimals["MAG"] = 2;
    e = Export(sink.bytes, widened);
    ASSERT_TRUE(e.ok) << e.error.Message();
    // a value wider than its display is given room, never cut
    EXPECT_NE(e.dfn.text().find("MAG:F8.2:NULL=-999.99\nDEFN 5 ST=RECD,RT=;ALT:F12.1:NULL=-99.9\n"), std::string::npos)
        << e.dfn.text();
    EXPECT_NE(e.dat.text().find("         5    1.50 123456789.5\n"), std::string::npos) << e.dat.text();
    EXPECT_NE(e.dat.text().find("         6    1.25       -99.9\n"), std::string::npos) << e.dat.text();

    ex::AsegExportOptions lossy;
    lossy.lossy = true;
    // With the decimals left at one, the rounding goes through but has to be told in a note.
    e = Export(sink.bytes, lossy);
    ASSERT_TRUE(e.ok) << e.error.Message();
    EXPECT_NE(e.notes.find("rounded to 1 decimals"), std::string::npos) << e.notes;
}

TEST(AsegExport, RefusesAValueThatIsTheNullOfItsChannel) {
    Written w;
    w.channels = {Channel("MAG", core::HOST_FLOAT64, 8, 10, 2)};
    Lines::L l;
    l.line.head = core::WriterLineHeader(10, 0, 1, 0);
    l.line.startFid = 0;
    l.line.endFid = 1;
    // Written out, the number and the NaN would both read -99999.99, and an import could no longer
    // tell them apart.
    l.values = {Bytes<double>({-99999.99, std::nan("")})};
    w.lines.lines = {l};
    MemorySink sink;
    ASSERT_TRUE(core::WriteFile(sink, Stamp(), w.channels, w.lines).ok());
    Exported e = Export(sink.bytes);
    ASSERT_FALSE(e.ok);
    EXPECT_NE(e.error.text.find("is the null -99999.99"), std::string::npos) << e.error.text;
    ex::AsegExportOptions other;
    // The null is given as text and written at the channel's decimals, as -1000000.00. That takes
    // 11 characters, so the column grows from 10 to 12 and the real -99999.99 gets three blanks in
    // front.
    other.null = "-1e6";
    e = Export(sink.bytes, other);
    ASSERT_TRUE(e.ok) << e.error.Message();
    EXPECT_NE(e.dat.text().find("   -99999.99\n"), std::string::npos) << e.dat.text();
    EXPECT_NE(e.dat.text().find(" -1000000.00\n"), std::string::npos) << e.dat.text();
}

// Lines checked and written by threads give what one thread gives, and the
// same first value refused.
TEST(AsegExport, PiecesWrittenAtOnceGiveWhatOneThreadGives) {
    Written w;
    MakeSurvey(w);
    Written big;
    big.channels = {Channel("MAG", core::HOST_FLOAT64, 8, 10, 2), Channel("N", core::HOST_INT32, 4, 6, 0)};
    for (int l = 0; l < 3; ++l) {
        Lines::L line;
        line.line.head = core::WriterLineHeader(10 * (l + 1), 0, 1, 20240312);
        line.line.startFid = 0;
        line.line.endFid = 999;
        std::vector<double> mag(1000);
        std::vector<int32_t> n(1000);
        // Multiples of 0.25 are exact at two decimals, so the first pair of exports succeeds, with
        // a null in each thirteenth row. N is 0 all through the first line and reaches -1998 in
        // the third, so the width has to come from the whole file and not from one piece.
        for (int i = 0; i < 1000; ++i) mag[static_cast<size_t>(i)] = i % 13 == 0 ? std::nan("") : i * 0.25, n[static_cast<size_t>(i)] = -i * l;
        line.values = {std::vector<unsigned char>(reinterpret_cast<unsigned char*>(mag.data()),
                                                  reinterpret_cast<unsigned char*>(mag.data() + 1000)),
                       std::vector<unsigned char>(reinterpret_cast<unsigned char*>(n.data()),
                                                  reinterpret_cast<unsigned char*>(n.data() + 1000))};
        big.lines.lines.push_back(line);
    }
    MemorySink sink;
    ASSERT_TRUE(core::WriteFile(sink, Stamp(), big.channels, big.lines).ok());
    for (const std::vector<unsigned char>* gbn : {&w.bytes, &sink.bytes}) {
        ex::AsegExportOptions one, pieces;
        // No line has this many rows, so none is split; a piece size of 1 in the other options
        // splits as finely as can be asked for.
        one.pieceRows = INT64_MAX;
        pieces.pieceRows = 1;
        const Exported a = Export(*gbn, one), b = Export(*gbn, pieces);
        ASSERT_TRUE(a.ok) << a.error.Message();
        EXPECT_EQ(a.dat.text(), b.dat.text());
        EXPECT_EQ(a.dfn.text(), b.dfn.text());
        one.decimals["MAG"] = 1;
        pieces.decimals["MAG"] = 1;
        const Exported c = Export(*gbn, one), d = Export(*gbn, pieces);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.error.text, d.error.text);
    }
}

TEST(AsegExport, ADisplayWidthBeyondReasonIsNotFilledWithBlanks) {
    Written w;
    // Taken at its word, this display width would make a single record about a gigabyte of blanks.
    w.channels = {Channel("W", core::HOST_FLOAT64, 8, 1000000000, 2)};
    Lines::L l;
    l.line.head = core::WriterLineHeader(10, 0, 1, 0);
    l.line.startFid = 0;
    l.line.endFid = 0;
    l.values = {Bytes<double>({1.5})};
    w.lines.lines = {l};
    MemorySink sink;
    ASSERT_TRUE(core::WriteFile(sink, Stamp(), w.channels, w.lines).ok());
    const Exported e = Export(sink.bytes);
    ASSERT_TRUE(e.ok) << e.error.Message();
    EXPECT_NE(e.dfn.text().find(";W:F64.2:"), std::string::npos) << e.dfn.text();
    // LINE I10, FLIGHT I6, FID I10, the field held to 64, and the newline: 91 bytes for the one
    // record.
    EXPECT_EQ(e.dat.text().size(), 10u + 6 + 10 + 64 + 1);
}

}  // namespace
