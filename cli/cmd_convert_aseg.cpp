// convert SURVEY.dat OUT.gbn and convert IN.gbn OUT.dat: ASEG-GDF2 through
// the exchange module, the outputs whole or absent.
#include "cli/cmd_convert_aseg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/output_file.h"
#include "cli/report.h"
#include "cli/source_date.h"
#include "gbn/core/format.h"
#include "exchange/aseg.h"
#include "exchange/file_sink.h"
#include "gbn/core/byte_source.h"

namespace {

namespace ex = gbn::exchange;
using gbnclient::OutputFile;

// Converts between ASEG-GDF2 and GBN. RunConvertAseg picks the direction from the two paths,
// refuses options that belong to the other direction, and hands over to Import or Export. Both
// check the arguments first, then open the input, and only then begin their outputs, which are
// committed as the last step once the exchange module has succeeded. Functions return 0 or a
// status that callers pass straight up, while AsegError carries the place and text of a failure to
// FailAseg.
const char* const IMPORT_ONLY[] = {"--dfn", "--line", "--flight", "--date", "--fid"};
const char* const EXPORT_ONLY[] = {"--null", "--decimals"};
const char* const NOT_ASEG[] = {"--type", "--hits", "--rename", "--delimiter", "--fill-gaps"};

// "gbn: FILE:RECORD: columns A-B: text"
int FailAseg(const ex::AsegError& e) {
    std::string where = e.file, text = e.text;
    // A record or first column of 0 means the error has no such place, and that part is left out.
    // Record 12 of SURVEY.dat with columns 5 to 5 gives "SURVEY.dat:12" and "column 5: ...".
    if (e.record > 0) where += ":" + std::to_string(e.record);
    if (e.firstColumn > 0)
        text = (e.firstColumn == e.lastColumn ? "column " + std::to_string(e.firstColumn)
                                              : "columns " + std::to_string(e.firstColumn) + "-" + std::to_string(e.lastColumn)) +
               ": " + text;
    return ::Fail(where, text);
}

// Passed to Scan and ExportAseg as their message callback; it returns nothing, so a note cannot
// change the outcome.
void Note(const std::string& text) { std::fprintf(stderr, "gbn: %s\n", text.c_str()); }

// The header's time: SOURCE_DATE_EPOCH's, in UTC, where set, so that equal
// inputs give equal bytes; else the local clock's.
int Stamp(const std::string& source, gbn::core::HeaderStamp& stamp) {
    stamp.source = source;
    if (std::getenv("SOURCE_DATE_EPOCH") == nullptr) {
        const std::time_t now = std::time(nullptr);
        const std::tm* t = std::localtime(&now);
        if (t == nullptr) return Fail("the clock", "gives no local time");
        stamp = gbn::core::StampAt(*t, source);
        return 0;
    }
    int64_t seconds = -1;
    if (int status = CheckSourceDateEpoch(seconds)) return status;
    // Whole days give the date and the remainder the time of day: 90061 is day 1 and 3661 seconds,
    // hence 01:01:01.
    CivilFromDays(seconds / 86400, stamp.year, stamp.month, stamp.day);
    const int64_t clock = seconds % 86400;
    stamp.hour = static_cast<int>(clock / 3600), stamp.minute = static_cast<int>(clock / 60 % 60);
    stamp.second = static_cast<int>(clock % 60);
    return 0;
}

// Names the first option present in table order, not command-line order, and returns 0 if there is
// none. The count is written by hand at each call, so it must change with the table: too small
// skips options, too large reads past the end.
int Refused(const Args& args, const char* const* options, size_t count, const char* why) {
    for (size_t i = 0; i < count; ++i)
        if (args.Has(options[i])) return UsageError(std::string("convert: ") + options[i] + " " + why);
    return 0;
}

int Import(const Args& args) {
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    if (input == "-") return UsageError("convert: ASEG-GDF2 is read from its files, not from standard input");
    if (ex::IsAsegPath(output)) return UsageError("convert: ASEG-GDF2 goes to GBN: give OUTPUT.gbn");
    if (int s = Refused(args, EXPORT_ONLY, 2, "applies to ASEG-GDF2 output only")) return s;
    if (args.Has("--fields")) return UsageError("convert: --fields applies to GBN input only");
    ex::AsegError error;
    std::string dat, dfn;
    if (!ex::FindAsegPair(input, args.Get("--dfn"), dat, dfn, error)) return FailAseg(error);
    ex::AsegImportOptions options;
    options.line = args.Get("--line");
    options.flight = args.Get("--flight");
    options.date = args.Get("--date");
    options.fid = args.Get("--fid");
    options.lossy = args.Has("--lossy");
    gbn::core::HeaderStamp stamp;
    if (int s = Stamp(input, stamp)) return s;

    ex::AsegImport import;
    // The input is scanned before the output is begun, so a survey that cannot be read leaves no
    // output started.
    if (!import.Scan(dat, dfn, options, Note, error)) return FailAseg(error);
    OutputFile out;
    std::string why;
    if (!out.Begin(output, {dat, dfn}, why)) return Fail(output, why);
    std::FILE* stream = out.stream(why);
    if (stream == nullptr) return Fail(output, why);
    ex::FileSink sink(stream);
    if (!import.Write(sink, stamp, error)) {
        // A failed write also comes back as an AsegError, so the stream's own error flag decides
        // whether the output is to blame; otherwise the error keeps its record and columns.
        if (error.file == stamp.source && std::ferror(stream)) return Fail(output, std::string("cannot be written: ") + std::strerror(errno));
        return FailAseg(error);
    }
    // CheckWritten gets the path, not the stream, so bytes still in the stdio buffer must reach
    // the file first.
    if (std::fflush(stream) != 0) return Fail(output, std::string("cannot be written: ") + std::strerror(errno));
    if (!import.CheckWritten(out.path(), error))
        return Fail(output, error.text);
    return out.Commit(why) ? 0 : Fail(output, why);
}

int Export(const Args& args) {
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    if (int s = Refused(args, IMPORT_ONLY, 5, "applies to ASEG-GDF2 input only")) return s;
    if (output == "-") return UsageError("convert: ASEG-GDF2 is three files; give OUT.dat, not standard output");
    ex::AsegExportOptions options;
    options.lossy = args.Has("--lossy");
    // Set only when given, so that the option's own default stands otherwise.
    if (args.Has("--null")) options.null = args.Get("--null");
    for (const std::string& pair : args.All("--decimals")) {
        // Splits at the last '=', so a field name may itself hold one: "a=b=3" sets 3 for "a=b".
        // The length and digit tests come before atoi, which therefore sees one or two digits;
        // "X=15" passes, "X=16" and "X=005" do not.
        const size_t eq = pair.rfind('=');
        const std::string d = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        if (eq == std::string::npos || eq == 0 || d.empty() || d.size() > 2 || d.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(d.c_str()) > 15)
            return UsageError("convert: --decimals needs NAME=D with D from 0 to 15, got '" + pair + "'");
        options.decimals[pair.substr(0, eq)] = std::atoi(d.c_str());
    }
    if (args.Has("--fields")) {
        const std::string list = args.Get("--fields");
        for (size_t from = 0;;) {
            const size_t comma = list.find(',', from);
            const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            // Empty names are dropped, so "A,,B," gives A and B.
            if (!name.empty()) options.fields.push_back(name);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    if (input == "-") return UsageError("convert: ASEG-GDF2 is made from a GBN file named by its path");
    gbn::core::FileSource source;
    if (!source.Open(input)) return Fail(input, std::string("cannot be read: ") + std::strerror(errno));
    char head[17] = {};
    // A file shorter than 17 bytes gives a short read and is refused like one with another
    // signature.
    if (source.ReadAt(0, head, sizeof head) != static_cast<int64_t>(sizeof head) ||
        std::memcmp(head, GBN_SIGNATURE, sizeof head) != 0)
        return Fail(input, "ASEG-GDF2 is made from a GBN file; convert this one to GBN first");

    std::string ext = output.substr(output.size() - 4);
    // Lower case lets OUT.DFN count as .dfn; the cast is needed because tolower is undefined for
    // negative char values.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool toDfn = ext == ".dfn";
    // Whichever of .dat and .dfn was named keeps its spelling, and the other two paths are derived
    // from it.
    const std::string dat = toDfn ? ex::SiblingPath(output, ".dat") : output;
    const std::string dfn = toDfn ? output : ex::SiblingPath(output, ".dfn");
    const std::string des = ex::SiblingPath(output, ".des");
    OutputFile outDat, outDfn, outDes;
    std::string why;
    if (!outDat.Begin(dat, {input}, why)) return Fail(dat, why);
    if (!outDfn.Begin(dfn, {input}, why)) return Fail(dfn, why);
    if (!outDes.Begin(des, {input}, why)) return Fail(des, why);
    std::FILE* fDat = outDat.stream(why);
    if (fDat == nullptr) return Fail(dat, why);
    std::FILE* fDfn = outDfn.stream(why);
    if (fDfn == nullptr) return Fail(dfn, why);
    std::FILE* fDes = outDes.stream(why);
    if (fDes == nullptr) return Fail(des, why);
    ex::FileSink sDat(fDat), sDfn(fDfn), sDes(fDes);
    ex::AsegError error;
    // The sinks go in as .dfn, .dat, .des, unlike the declarations above. They share one type, so
    // the compiler would not notice a swap.
    if (!ex::ExportAseg(source, input, options, {&sDfn, &sDat, &sDes}, Note, error)) {
        // Saved at once, since the calls below may change errno before it is reported.
        const int e = errno;
        for (const auto& f : {std::make_pair(fDat, &dat), std::make_pair(fDfn, &dfn), std::make_pair(fDes, &des)})
            if (std::ferror(f.first)) return Fail(*f.second, std::string("cannot be written: ") + std::strerror(e));
        return FailAseg(error);
    }
    if (!outDat.Commit(why)) return Fail(dat, why);
    if (!outDfn.Commit(why)) return Fail(dfn, why);
    if (!outDes.Commit(why)) return Fail(des, why);
    return 0;
}

}  // namespace

bool IsAsegConvert(const Args& args) {
    if (args.positional.size() == 2 && (ex::IsAsegPath(args.positional[0]) || ex::IsAsegPath(args.positional[1])))
        return true;
    // An option alone is enough, so that RunConvertAseg can refuse it by name when neither path is
    // ASEG-GDF2.
    for (const char* o : IMPORT_ONLY)
        if (args.Has(o)) return true;
    // --null is a CSV input's option too: it alone does not make ASEG-GDF2
    for (const char* o : EXPORT_ONLY)
        if (args.Has(o) && std::strcmp(o, "--null") != 0) return true;
    return false;
}

int RunConvertAseg(gbnclient::Plugin&, const Args& args) {
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    const bool in = ex::IsAsegPath(input), out = ex::IsAsegPath(output);
    if (!in && !out) {
        if (int s = Refused(args, IMPORT_ONLY, 5, "applies to ASEG-GDF2 input only")) return s;
        return Refused(args, EXPORT_ONLY, 2, "applies to ASEG-GDF2 output only");
    }
    if (int s = Refused(args, NOT_ASEG, 5, "applies to CSV input only")) return s;
    // With ASEG-GDF2 on both sides Import is taken, and it refuses the output path.
    return in ? Import(args) : Export(args);
}
