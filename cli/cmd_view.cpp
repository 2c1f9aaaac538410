// probe, info, dump and check: looking at files without changing them.
#include <algorithm>
#include <cstdio>
#if defined(_WIN32)
#include <io.h>
// The Windows runtime spells these two with a leading underscore; the macros let WriteDump use the
// POSIX names on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/csv.h"
#include "cli/dump.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/text.h"
#include "client/output_file.h"
#include "client/text_codes.h"
#include "gbn/core/format.h"
#include "gbn/core/class_table.h"

namespace {

// Values held in memory at once while dumping, whatever the line length.
const int64_t DUMP_CHUNK_BYTES = 8 << 20;

// Ends the commands that print. Output is buffered, so a full disk or closed pipe may show only at
// the end; returning this status keeps a cut-off output from passing as success.
int Finish() { return FinishStdout() ? 0 : Fail("standard output", StdoutProblem()); }

// Takes two passes, first the widest cell of each column, then the rows padded to it. Rows may
// differ in length, and a column without an entry in rightAligned is set to the left.
void PrintTable(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c) widths.push_back(0);
            // Measured in columns on the screen, not bytes, so names outside ASCII still line up.
            // As the maximum over the rows, it also keeps the subtraction for the padding below
            // from going under zero.
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    for (const auto& row : rows) {
        std::string line = " ";
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string pad(widths[c] - DisplayWidth(row[c]), ' ');
            line += ' ';
            const bool right = c < rightAligned.size() && rightAligned[c];
            // A left-aligned last cell gets no padding, so lines don't end in spaces.
            line += right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : std::string());
        }
        std::printf("%s\n", line.c_str());
    }
}

int ClassCode(const gbn::core::Channel& c) { return GbnClassCode(c.Class().c_str()); }

// "112 EM", "0 Unknown", or the file's own text beside 0 when no class has it.
std::string ClassText(const gbn::core::Channel& c) {
    const int code = ClassCode(c);
    // The name is null for a code without one, so it is tested before a string is built from it;
    // the text falls back to what the file itself gives.
    if (const char* name = GbnClassName(code)) return std::to_string(code) + " " + name;
    const std::string given = c.Class();
    return given.empty() ? "0 Unknown" : "0 (" + Printable(given) + ")";
}

// NAME, NAME[k] of a field of several values, or the one value NAME[k] picked.
std::string ColumnName(const Pick& p, int k) {
    return p.values == 1 || p.element >= 0 ? p.name : p.name + "[" + std::to_string(k) + "]";
}
// How many CSV columns a pick takes. WriteDump uses it for both the header and the rows, which
// keeps them in step with each other.
int Columns(const Pick& p) { return p.element >= 0 ? 1 : p.values; }

// Builds the whole document in one string and writes it once at the end.
int InfoJson(const Survey& s) {
    const gbn::core::File& f = s.file;
    std::string out = "{\n  \"file\": " + JsonQuote(s.path) + ",\n  \"fields\": [";
    // Goes before each entry: a newline for the first, then a comma and newline, so no comma
    // trails the last entry, which JSON forbids.
    const char* sep = "\n";
    for (size_t i = 0; i < f.channels().size(); ++i) {
        const gbn::core::Channel& c = f.channels()[i];
        const char* className = GbnClassName(ClassCode(c));
        out += sep;
        // The class is "Unknown" here when the code has no name, while the raw text remains among
        // the attributes if the file gives one. Width and decimals are cast to signed 16 bits, so
        // a stored 65535 prints as -1. Label, units and attributes are converted from GBK, since
        // JSON is UTF-8.
        out += "    {\"name\": " + JsonQuote(s.names[i]) + ", \"type\": " + std::to_string(c.hostType) +
               ", \"type_bytes\": " + std::to_string(c.valueBytes) + ", \"hits_per_fid\": " +
               std::to_string(c.hitsPerFid) + ", \"channels\": " + std::to_string(c.arrayWidth) +
               ", \"class_code\": " + std::to_string(ClassCode(c)) +
               ", \"class\": " + JsonQuote(className ? className : "Unknown") +
               ", \"show_width\": " + std::to_string(static_cast<int16_t>(c.def.showWidth)) +
               ", \"show_decimals\": " + std::to_string(static_cast<int16_t>(c.def.showDecimals)) +
               ", \"label\": " + JsonQuote(gbnclient::GbkToUtf8(c.Label().c_str())) +
               ", \"units\": " + JsonQuote(gbnclient::GbkToUtf8(c.Units().c_str())) + ", \"attributes\": {";
        // every attribute the file gives the channel, the projection's among them
        const char* comma = "";
        for (int slot = 0; slot < gbn::core::ATTR_SLOTS; ++slot) {
            const std::string value = c.Attribute(slot);
            // Slots left empty are skipped, so a missing key means the file gives no value for it.
            if (value.empty()) continue;
            out += comma;
            out += JsonQuote(GBN_ATTR_KEYWORDS[slot]) + ": " + JsonQuote(gbnclient::GbkToUtf8(value.c_str()));
            comma = ", ";
        }
        out += "}}";
        sep = ",\n";
    }
    // An empty list closes on the line it opened on, as [].
    out += f.channels().empty() ? "],\n" : "\n  ],\n";
    out += "  \"lines\": [";
    sep = "\n";
    for (const gbn::core::Line& l : f.lines()) {
        out += sep;
        out += "    {\"line\": " + std::to_string(l.number) + ", \"line_type\": " + std::to_string(l.lineType) +
               ", \"flight\": " + std::to_string(l.flight) + ", \"start_fid\": " + std::to_string(l.startFid) +
               ", \"end_fid\": " + std::to_string(l.endFid) + ", \"rows\": " + std::to_string(l.rows) + "}";
        sep = ",\n";
    }
    out += f.lines().empty() ? "],\n" : "\n  ],\n";
    out += "  \"flights\": [";
    sep = "\n";
    for (const gbn::core::Flight& fl : f.flights()) {
        out += sep;
        out += "    {\"flight\": " + std::to_string(fl.flight) + ", \"date\": " + std::to_string(fl.date) +
               ", \"start_fid\": " + std::to_string(fl.startFid) + ", \"end_fid\": " + std::to_string(fl.endFid) +
               ", \"lines\": " + std::to_string(fl.lineCount) + "}";
        sep = ",\n";
    }
    out += f.flights().empty() ? "],\n" : "\n  ],\n";
    out += "  \"totals\": {\"fields\": " + std::to_string(f.channels().size()) +
           ", \"lines\": " + std::to_string(f.lines().size()) + ", \"flights\": " + std::to_string(f.flights().size()) +
           ", \"rows\": " + std::to_string(f.rows()) + "}\n}\n";
    std::fputs(out.c_str(), stdout);
    return Finish();
}

}  // namespace

// Prints one verdict per file and goes on after a bad one, so the caller sees them all. A name
// with a path problem still gets its verdict, but with the reason beside it.
int RunProbe(gbnclient::Plugin& plugin, const Args& args) {
    bool all = true;
    for (const std::string& file : args.positional) {
        const bool gbn = plugin.IsGbn(file);
        const std::string problem = PathProblem(file);
        const std::string shown = Printable(file);
        if (problem.empty()) {
            std::printf("%s: %s\n", shown.c_str(), gbn ? "GBN" : "not GBN");
        } else {
            // the plug-in judges a name it cannot read by its extension alone
            std::printf("%s: %s (%s; judged by its name)\n", shown.c_str(), gbn ? "GBN" : "not GBN", problem.c_str());
        }
        // A verdict reached from the name alone doesn't count as success, even when it says GBN.
        all = all && gbn && problem.empty();
    }
    const int status = Finish();
    // A failed write outranks the verdicts. Otherwise the status is 0 if every file was found to
    // be GBN, and 1 if at least one was not.
    return status != 0 ? status : all ? 0 : 1;
}

// Prints the same survey as InfoJson, but as tables for reading: names pass through Printable, and
// labels, units and attributes are left out.
int RunInfo(const Args& args) {
    Survey s;
    if (int status = OpenSurvey(args.positional[0], s)) return status;
    if (args.Has("--json")) return InfoJson(s);
    const gbn::core::File& f = s.file;

    std::printf("%s\n", Printable(s.path).c_str());
    std::printf("fields (%zu):\n", f.channels().size());
    std::vector<std::vector<std::string>> table = {{"name", "type", "bytes", "hits", "channels", "class", "format"}};
    for (size_t i = 0; i < f.channels().size(); ++i) {
        const gbn::core::Channel& c = f.channels()[i];
        table.push_back({Printable(s.names[i]), std::to_string(c.hostType) + " " + HostTypeName(c.hostType),
                         std::to_string(c.valueBytes), std::to_string(c.hitsPerFid), std::to_string(c.arrayWidth),
                         ClassText(c),
                         std::to_string(static_cast<int16_t>(c.def.showWidth)) + "." +
                             std::to_string(static_cast<int16_t>(c.def.showDecimals))});
    }
    // One flag per column, in the order of the header row above; a new column needs its flag here
    // too.
    PrintTable(table, {false, false, true, true, true, false, false});

    std::printf("lines (%zu):\n", f.lines().size());
    table = {{"line", "type", "flight", "start_fid", "end_fid", "rows"}};
    for (const gbn::core::Line& l : f.lines())
        table.push_back({std::to_string(l.number), std::to_string(l.lineType), std::to_string(l.flight),
                         std::to_string(l.startFid), std::to_string(l.endFid), std::to_string(l.rows)});
    PrintTable(table, {true, true, true, true, true, true});

    std::printf("flights (%zu):\n", f.flights().size());
    table = {{"flight", "date", "start_fid", "end_fid"}};
    for (const gbn::core::Flight& fl : f.flights())
        table.push_back({std::to_string(fl.flight), std::to_string(fl.date), std::to_string(fl.startFid),
                         std::to_string(fl.endFid)});
    PrintTable(table, {true, true, true, true});

    std::printf("total: %zu fields, %zu lines, %zu flights, %lld rows\n", f.channels().size(), f.lines().size(),
                f.flights().size(), static_cast<long long>(f.rows()));
    return Finish();
}

// Writes one CSV row per fid, with the columns in the order of picks. It doesn't look at the
// results of its writes, so the caller has to check the stream afterwards, as WriteDumpFile does
// through Finish or Commit.
int WriteDump(Survey& s, const std::vector<Pick>& picks, const std::vector<int>& lines, std::FILE* to) {
    std::string out = "line,line_type,flight,date,fid";
    // a name's control bytes would work on a terminal; a file keeps them as they are
    const bool terminal = to == stdout && isatty(fileno(stdout));
    for (const Pick& p : picks)
        for (int k = 0; k < Columns(p); ++k) {
            const std::string name = ColumnName(p, k);
            out += "," + CsvQuote(terminal ? Printable(name) : name);
        }
    out += '\n';

    // Rows are loaded piece by piece, for all picks at once, so memory stays bounded however long
    // a line is.
    const int64_t pieceFids = FidsPerPiece(picks, DUMP_CHUNK_BYTES);
    std::vector<std::vector<unsigned char>> values;
    for (int index : lines) {
        const gbn::core::Line& line = s.file.lines()[static_cast<size_t>(index)];
        // The first four columns are the same for each fid of a line, so they are built once.
        const std::string prefix = std::to_string(line.number) + "," + std::to_string(line.lineType) + "," +
                                   std::to_string(line.flight) + "," + std::to_string(s.LineDate(line)) + ",";
        for (int64_t first = line.startFid; first <= line.endFid; first += pieceFids) {
            const int64_t last = std::min<int64_t>(line.endFid, first + pieceFids - 1);
            if (int status = LoadRows(s, index, picks, first, last, values)) {
                // The rows finished so far are still in the buffer; they are written out before
                // the status is returned.
                std::fwrite(out.data(), 1, out.size(), to);
                return status;
            }
            for (int64_t fid = first; fid <= last; ++fid) {
                out += prefix;
                out += std::to_string(fid);
                const int64_t row = fid - first;
                for (size_t f = 0; f < picks.size(); ++f) {
                    const int bytes = picks[f].typeBytes;
                    // Rows count from the start of the piece, not of the line. A picked element
                    // lies further in by its index: element 3 of an 8-byte type starts 24 bytes
                    // into the row.
                    const unsigned char* p = values[f].data() + row * picks[f].rowBytes() +
                                             (picks[f].element >= 0 ? int64_t(picks[f].element) * bytes : 0);
                    for (int k = 0; k < Columns(picks[f]); ++k, p += bytes) {
                        out += ',';
                        AppendValue(out, p, picks[f].hostType);
                    }
                }
                out += '\n';
                // Written out at 1 MiB: fewer, larger writes than one per row, without holding the
                // whole dump. The check comes after a full row, so the buffer can pass the mark by
                // one row.
                if (out.size() >= (1u << 20)) {
                    std::fwrite(out.data(), 1, out.size(), to);
                    out.clear();
                }
            }
        }
    }
    std::fwrite(out.data(), 1, out.size(), to);
    return 0;
}

int WriteDumpFile(Survey& s, const std::vector<Pick>& picks, const std::vector<int>& lines, const std::string& path) {
    // "-" stands for standard output, also the default for -o. The mode is switched before the
    // first byte is written, so that the dump has the same bytes there as in a file.
    if (path == "-") {
        BinaryStdout();
        if (int status = WriteDump(s, picks, lines, stdout)) return status;
        return Finish();
    }
    gbnclient::OutputFile out;
    std::string why;
    if (!out.Begin(path, {s.path}, why)) return Fail(Shown(path), why);
    std::FILE* stream = out.stream(why);
    if (stream == nullptr) return Fail(Shown(path), why);
    // A failed dump returns before Commit, so an incomplete file isn't committed. Commit itself
    // can still fail, and its reason then becomes the message.
    if (int status = WriteDump(s, picks, lines, stream)) return status;
    return out.Commit(why) ? 0 : Fail(Shown(path), why);
}

int RunDump(const Args& args) {
    LineChoice choice;
    // Parsed before the file is opened, so a mistyped --line is reported at once. Without the
    // option, choice keeps its default and goes to ChooseLines as it is.
    if (args.Has("--line") && !ParseLineChoice(args.Get("--line"), choice))
        return UsageError("dump: --line needs N or N:TYPE, got '" + args.Get("--line") + "'");
    Survey s;
    if (int status = OpenSurvey(args.positional[0], s)) return status;
    std::vector<Pick> picks;
    if (int status = PickFields(s, "dump", args.Has("--fields"), args.Get("--fields"), true, picks)) return status;
    std::vector<int> chosen;
    if (int status = ChooseLines(s, choice, chosen)) return status;
    return WriteDumpFile(s, picks, chosen, args.Get("-o", "-"));
}

// Reads the file through the plug-in, as the host would, not through the Survey the other commands
// use. Each field of each line is read in full, and the first failure ends the check.
int RunCheck(gbnclient::Plugin& plugin, const Args& args) {
    const std::string& file = args.positional[0];
    std::unique_ptr<gbnclient::OpenedFile> opened;
    if (int status = OpenGbn(plugin, file, opened)) return status;
    gbnclient::OpenedFile& gbn = *opened;
    const std::vector<gbnclient::Line>& lines = gbn.lines();
    int64_t rows = 0, values = 0;
    std::vector<unsigned char> buffer;
    for (const gbnclient::Line& line : lines) {
        rows += line.fids();
        for (const gbnclient::Field& field : gbn.fields()) {
            // What is read isn't looked at; only the success of the read counts, and the one
            // buffer is reused. A whole line of a field is asked for at once, so the buffer grows
            // with the longest line.
            if (gbnclient::Error e = gbn.ReadStored(line, field, line.startFid, line.endFid, buffer)) {
                // The plug-in may fail without saying why; the field and line then at least tell
                // where.
                if (e.messages.empty()) e.text = "cannot read field " + field.name + " of line " + LineName(line);
                return Fail(file, e);
            }
            // A fid holds field.values numbers: 100 fids of a field with 4 values add 400.
            values += line.fids() * field.values;
        }
    }
    // Reached only when every read went through; messages left over from the reads are shown
    // before the summary line.
    ShowStrayMessages(file);
    std::printf("%s: the host opens it: %zu fields, %zu lines, %zu flights, %lld rows, %lld values read\n",
                Printable(file).c_str(), gbn.fields().size(), lines.size(), gbn.flights().size(),
                static_cast<long long>(rows), static_cast<long long>(values));
    return Finish();
}
