// convert: a GBN or CSV file to a new GBN file, written by the plug-in.
#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cli/commands.h"
#include "cli/channel_table.h"
#include "cli/cmd_convert_aseg.h"
#include "cli/convert.h"
#include "cli/dump.h"
#include "cli/csv.h"
#include "cli/csv_convert.h"
#include "cli/number_format.h"
#include "client/output_file.h"
#include "cli/report.h"
#include "cli/source_date.h"
#include "cli/schema.h"
#include "cli/selection.h"
#include "cli/text.h"
#include "client/memory_file.h"
#include "client/save_file.h"
#include "gbn/core/codec.h"
#include "gbn/core/file.h"
#include "gbn/core/format.h"
#include "client/text_codes.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

namespace {

// What a message shows of a name, a cell or a path.
std::string Q(std::string_view text) { return "'" + Shown(text) + "'"; }



// Puts `value` over the `size` bytes after `label` in the header text,
// where they are of the form `shape` (digits as 9).
bool Restamp(std::string& text, const char* label, const char* shape, const std::string& value) {
    // The first occurrence of the label decides. If the text after it has another shape the result
    // is false and the text stays as it was; later occurrences are not tried.
    const size_t at = text.find(label);
    if (at == std::string::npos) return false;
    const size_t from = at + std::strlen(label), size = std::strlen(shape);
    if (from + size > text.size()) return false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[from + i];
        if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    // The header keeps its length only if `value` is as long as `shape`, which the caller sees to:
    // ten characters for 9999/99/99, eight for 99:99:99.
    text.replace(from, size, value);
    return true;
}

// The written file's Date and Time, same width, set to `seconds` in UTC.
bool StampHeader(const std::string& path, int64_t seconds, std::string& why) {
    // "r+b" updates the file in place: "w" would empty it, and text mode could change line ends
    // and with them the byte count compared below.
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return why = std::strerror(errno), false;
    std::vector<unsigned char> head(GBN_HEADER_LIMIT);
    // A file may be shorter than GBN_HEADER_LIMIT, so the buffer is cut to the bytes really read
    // before it is decoded.
    head.resize(std::fread(head.data(), 1, head.size(), f));
    gbn::core::TextHeader header;
    size_t bytes = 0;
    bool ok = gbn::core::DecodeTextHeader(head.data(), head.size(), header, bytes) == gbn::core::HeaderStatus::Ok;
    // Day and time of day come from one stamp: 90061 is day 1 with 3661 seconds left, so
    // 1970/01/02 and 01:01:01.
    int year, month, day;
    CivilFromDays(seconds / 86400, year, month, day);
    const int64_t clock = seconds % 86400;
    char date[16], time[16];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d", year, month, day);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", static_cast<int>(clock / 3600),
                  static_cast<int>(clock / 60 % 60), static_cast<int>(clock % 60));
    ok = ok && Restamp(header.text, "   Date    : ", "9999/99/99", date) &&
         Restamp(header.text, "   Time    : ", "99:99:99", time);
    std::vector<unsigned char> stamped;
    if (ok) gbn::core::EncodeTextHeader(header, stamped);
    // The header is written over the old one with the data right behind it. A different encoded
    // size would overwrite data or leave old bytes between, so anything but the same size is
    // refused before a byte is written.
    if (!ok || stamped.size() != bytes) {
        std::fclose(f);
        return why = "its header has no date and time of the usual form to set from SOURCE_DATE_EPOCH", false;
    }
    ok = std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(stamped.data(), 1, stamped.size(), f) == stamped.size();
    // fclose may change errno, so the reason for a failed seek or write is saved first. The close
    // is checked as well, because buffered bytes may reach the disk only then.
    const int e = errno;
    if (std::fclose(f) != 0 || !ok) return why = std::strerror(ok ? errno : e), false;
    return true;
}

// Whether the format core reads the file's header, channel table and line
// index: the last check before a file is published, so that no fault of
// ours (or of the plug-in's) can hand on a file that does not open.
bool ReadsBack(const std::string& path, std::string& why) {
    gbn::core::FileSource source;
    if (!source.Open(path)) return why = std::strerror(errno), false;
    gbn::core::File file;
    gbn::core::Error error;
    if (file.Open(source, error)) return true;
    why = "error " + std::to_string(error.code) + ": " + error.text;
    return false;
}

// The save goes to the output's temporary, which replaces the output only
// once whole, so a failed run leaves no half file and an older file untouched.
// `attributes`, where given, are each field's records in place of those the
// plug-in writes (a LABEL, a CLASS of the class table and an empty UNIT).
typedef std::vector<const std::vector<gbn::core::Attribute>*> AttributeRecords;
int Saved(const gbnclient::Error& e, gbnclient::OutputFile& out, const std::string& output, uint64_t bytes, int64_t stamp,
          const AttributeRecords& attributes = AttributeRecords()) {
    ShowStrayMessages(Shown(output));
    // the host's own text names neither the reason nor the file the user gave
    if (e && out.FullDisk(bytes)) return Fail(Shown(output), "cannot be written: No space left on device");
    if (e) return Fail(Shown(output), e);
    std::string why;
    if (stamp >= 0 && !StampHeader(out.path(), stamp, why)) return Fail(Shown(output), "cannot be written: " + why);
    if (!attributes.empty() && !ReplaceAttributes(out.path(), attributes, why))
        return Fail(Shown(output), "cannot be written: " + why);
    if (!ReadsBack(out.path(), why))
        return Fail(Shown(output), "not written: the file made would not be read back (" + why + "); nothing was published");
    return out.Commit(why) ? 0 : Fail(output, why);
}

int FromGbn(gbnclient::Plugin& plugin, const Args& args, gbnclient::OutputFile& out, int64_t stamp) {
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    std::unique_ptr<gbnclient::OpenedFile> gbn;
    if (int status = OpenGbn(plugin, input, gbn)) return status;
    std::vector<gbnclient::Field> chosen;
    if (int status = SelectFields(*gbn, args.Get("--fields"), chosen)) return status;
    // every record of the channels goes with them, those the host does not keep too
    ChannelTable table;
    std::string why;
    if (!ReadChannelTable(input, table, why)) return Fail(Shown(input), why);
    AttributeRecords records;
    for (const gbnclient::Field& f : chosen)
        records.push_back(static_cast<size_t>(f.index) < table.channels.size()
                              ? &table.channels[static_cast<size_t>(f.index)].attributes
                              : nullptr);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(input, ec);
    return Saved(gbn->Save(out.path(), chosen), out, output, ec ? 0 : size, stamp, records);
}

// ---- CSV ----


const int TYPE_CODES[] = {HT_INT8, HT_UINT8, HT_INT16, HT_UINT16, HT_INT32, HT_UINT32, HT_INT64, HT_UINT64,
                          HT_FLOAT32, HT_FLOAT64};

// A --type value: a code or its name.
bool TypeCode(const std::string& text, int64_t& code) {
    // Names are tried first. A number from 0 to 255 is accepted here even if it is no type code;
    // RunConvert checks that with IsHostType.
    for (int c : TYPE_CODES)
        if (text == HostTypeName(c)) return code = c, true;
    return ParseInteger(text, 0, 255, code);
}


// NAME=NUMBER options, checked for form before any file is read.
int ParsePairs(const Args& args, const char* option, NamedNumbers& out, int lo, int hi) {
    auto it = args.options.find(option);
    if (it == args.options.end()) return 0;
    for (const std::string& item : it->second) {
        const size_t eq = item.rfind('=');
        int64_t v;
        const std::string value = item.substr(eq == std::string::npos ? 0 : eq + 1);
        const bool number = std::string(option) == "--type" ? TypeCode(value, v) : ParseInteger(value, lo, hi, v);
        if (eq == std::string::npos || eq == 0 || !number || v < lo || v > hi)
            return UsageError(std::string("convert: ") + option + " needs NAME=" +
                              (std::string(option) == "--type" ? "TYPE" : "NUMBER") + ", got " + Q(item));
        if (!out.emplace(item.substr(0, eq), static_cast<int>(v)).second)
            return UsageError(std::string("convert: ") + option + " " + Q(item.substr(0, eq)) +
                              " is given twice; give each field one " + option);
    }
    return 0;
}

// A CSV file to GBN: its scan, then the file written from what it kept.
// GBN_CONVERT_THROUGH_HOST=1 takes the host's way instead, a second pass
// into its in-memory data file saved by the plug-in: what the direct
// write is checked against.
int ConvertCsv(gbnclient::Plugin& plugin, const Args& args, const NamedNumbers& types, const NamedNumbers& hits,
               gbnclient::OutputFile& out, std::FILE* spool, char delimiter, int64_t stamp) {
    CsvScan scan(args, types, hits);
    scan.ReadFrom(spool);
    scan.Delimiter(delimiter);
    scan.KeepBeside(out.path());
    if (int status = scan.Run()) return status;
    const std::string& output = args.positional[1];
    if (scan.chosen().empty()) return Fail(output, "no field to write");
    AttributeRecords records;
    bool any = false;
    for (const CsvField* f : scan.chosen()) {
        records.push_back(f->described ? &f->described->attributes : nullptr);
        any = any || f->described != nullptr;
    }
    const char* host = std::getenv("GBN_CONVERT_THROUGH_HOST");
    if (host != nullptr && std::strcmp(host, "1") == 0) {
        CsvLoad load(scan);
        if (int status = load.Build()) return status;
        if (int status = load.Load()) return status;
        return Saved(load.file().Save(plugin, out.path()), out, output, scan.ValueBytes(), stamp,
                     any ? records : AttributeRecords());
    }
    std::string why;
    if (!WriteKept(scan, out.path(), why)) return Fail(Shown(output), "cannot be written: " + why);
    return Saved(gbnclient::Error(), out, output, scan.ValueBytes(), stamp, any ? records : AttributeRecords());
}

}  // namespace

namespace {

// --delimiter: one byte, or "tab"; 0 with a usage error's status otherwise.
int ParseDelimiter(const Args& args, char& delimiter) {
    delimiter = 0;
    if (!args.Has("--delimiter")) return 0;
    const std::string& text = args.Get("--delimiter");
    // The second form is the two characters backslash and t, as they arrive when the shell does
    // not interpret them.
    if (text == "tab" || text == "\\t") return delimiter = '\t', 0;
    // The length is in bytes, so a character that takes several in UTF-8 is refused. A quote or a
    // line end would clash with the CSV syntax itself.
    if (text.size() != 1 || text == "\"" || text == "\r" || text == "\n")
        return UsageError("convert: --delimiter takes one character other than a quote or a line end (or 'tab'), "
                          "got " + Q(text));
    delimiter = text[0];
    return 0;
}

// unique_ptr does not call its deleter for a null pointer, so fclose gets an open stream.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FilePtr;

// An input that cannot be read twice (standard input, a pipe, a FIFO)
// copied to a temporary file, gone from the directory as soon as it is
// made, so that the CSV can be read twice and nothing is left behind.
int SpoolInput(const std::string& input, FilePtr& spool) {
    const std::string name = input == "-" ? "standard input" : Shown(input);
    FilePtr opened;
    std::FILE* from = stdin;
    if (input != "-") {
        opened.reset(std::fopen(input.c_str(), "rb"));
        if (!opened) return Fail(name, std::string("cannot be read: ") + std::strerror(errno));
        from = opened.get();
    }
#if defined(_WIN32)
    if (input == "-") _setmode(_fileno(stdin), _O_BINARY);
    spool.reset(std::tmpfile());
    if (!spool) return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(errno));
#else
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/gbn-stdin-XXXXXX";
    int fd;
    {
        // a signal between the two would leave the copy in the directory
        const gbnclient::CleanUpSignalsHeld held;
        fd = mkstemp(&path[0]);
        if (fd >= 0) unlink(path.c_str());
    }
    if (fd < 0) return Fail(name, "cannot make a temporary copy in " + Shown(path.substr(0, path.rfind('/'))) + ": " +
                                      std::strerror(errno));
    spool.reset(fdopen(fd, "w+b"));
    if (!spool) {
        const int e = errno;
        close(fd);
        return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(e));
    }
#endif
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), from);
        if (n == 0) break;
        if (std::fwrite(buffer.data(), 1, n, spool.get()) != n)
            return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(errno));
    }
    if (std::ferror(from)) return Fail(name, std::string("read error: ") + std::strerror(errno));
    if (std::fflush(spool.get()) != 0)
        return Fail(name, std::string("cannot make a temporary copy: ") + std::strerror(errno));
    return 0;
}

// Whether the copy begins as a GBN file does, which the plug-in opens by path only.
bool LooksLikeGbn(std::FILE* f) {
    char head[GBN_SIGNATURE_BYTES] = {};
    std::rewind(f);
    const bool gbn = std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, GBN_SIGNATURE, sizeof head) == 0;
    std::rewind(f);
    return gbn;
}

}  // namespace

namespace {

#if !defined(_WIN32)
// The signal that came while the writer ran, forwarded to its group.
volatile sig_atomic_t g_childGroup = 0;
volatile sig_atomic_t g_signalled = 0;

extern "C" void ForwardToChild(int sig) {
    g_signalled = sig;
    if (g_childGroup > 0) kill(-static_cast<pid_t>(g_childGroup), sig);
}

// Runs `argv` in a process group of its own that dies with us (a parent
// killed outright takes it along), standard error into `errors`; the
// signals that would end us are forwarded to it and we wait until it has
// ended, so that none of its threads writes after its files are removed.
// Returns the child's wait status; `signal` the signal we got, or 0.
int RunChild(const char* const* argv, int errors, int& signal) {
    struct sigaction forward, before[3];
    std::memset(&forward, 0, sizeof forward);
    forward.sa_handler = ForwardToChild;
    sigemptyset(&forward.sa_mask);
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    g_signalled = 0;
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &forward, &before[i]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 3; ++i) sigaction(signals[i], &before[i], nullptr);
        setpgid(0, 0);
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
#endif
        dup2(errors, 2);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = -1;
    if (pid > 0) {
        setpgid(pid, pid);  // also here, so no signal comes before the child has its group
        g_childGroup = pid;
        if (g_signalled != 0) kill(-pid, g_signalled);
        int waited = 0;
        for (;;) {
            const pid_t got = waitpid(pid, &status, g_signalled != 0 ? WNOHANG : 0);
            if (got == pid) break;
            if (got < 0 && errno != EINTR) break;
            if (g_signalled != 0 && got == 0) {
                // a writer that does not end when asked is ended
                if (++waited == 200) kill(-pid, SIGKILL);
                usleep(20000);
            }
        }
        g_childGroup = 0;
    }
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &before[i], nullptr);
    signal = g_signalled;
    return pid > 0 ? status : -1;
}

// A directory removed with whatever files it holds, however the scope ends.
struct RemovedDirectory {
    explicit RemovedDirectory(const std::string& path) : path(path) {}
    ~RemovedDirectory() { Remove(); }
    void Remove() const {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    RemovedDirectory(const RemovedDirectory&) = delete;
    RemovedDirectory& operator=(const RemovedDirectory&) = delete;
    const std::string path;
};

// What the writer said, in one line: the system's reason where it gave one,
// else its last line, with the temporary's name put back to the output's.
std::string OneLine(std::string text, const std::string& temporary, const std::string& output) {
    static const char* const REASONS[] = {"No space left on device", "Disk quota exceeded", "Permission denied",
                                          "Read-only file system", "File too large", "Input/output error"};
    for (const char* reason : REASONS)
        if (text.find(reason) != std::string::npos) return std::string("cannot be written: ") + reason;
    // a name in the writer's directory is the output, to the user
    for (size_t at; (at = text.find(temporary)) != std::string::npos;) {
        size_t end = at + temporary.size();
        while (end < text.size() && text[end] != '\'' && text[end] != '"' && text[end] != ' ' && text[end] != ':' &&
               text[end] != ',' && text[end] != '\n')
            ++end;
        text.replace(at, end - at, output);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string last = text.substr(text.rfind('\n') + 1);
    // the writer's own "gbn: FILE: ..." is already in our form
    for (size_t cut = text.size(); cut > 0;) {
        const size_t start = text.rfind('\n', cut - 1);
        const std::string line = text.substr(start == std::string::npos ? 0 : start + 1, cut - (start == std::string::npos ? 0 : start + 1));
        if (line.compare(0, 5, "gbn: ") == 0) {
            const size_t colon = line.find(": ", 5);
            return colon == std::string::npos ? line.substr(5) : line.substr(colon + 2);
        }
        if (start == std::string::npos) break;
        cut = start;
    }
    return last.empty() ? "the netCDF writer failed" : "the netCDF writer failed: " + last;
}
#endif

// netCDF is written by the Python package, so the CF layout is defined once
// and the plug-in and the 32-bit DLL carry no netCDF library.
int ToNetcdf(const std::string& input, const std::string& output) {
#if defined(_WIN32)
    (void)input;
    return Fail(Shown(output), "netCDF output needs the Python package, which this build has not");
#else
    std::unique_ptr<gbnclient::OutputFile> kept(new gbnclient::OutputFile());
    gbnclient::OutputFile& out = *kept;
    std::string why;
    if (!out.Begin(output, {input}, why)) return Fail(Shown(output), why);
    // The writer works in a directory of our own beside the output, so that
    // whatever it makes there (its temporaries under names of its own
    // choosing) goes with the directory.
    const std::string dir = out.path() + ".d";
    if (mkdir(dir.c_str(), 0700) != 0) return Fail(Shown(output), std::string("cannot be written: ") + std::strerror(errno));
    const RemovedDirectory removed(dir);
    const std::string target = dir + "/out.nc";
    std::string path = GBN_PYTHON_PATH;
    if (const char* old = std::getenv("PYTHONPATH"); old != nullptr && *old != 0) path += std::string(":") + old;
    setenv("PYTHONPATH", path.c_str(), 1);
    FilePtr errors(std::tmpfile());
    if (!errors) return Fail(Shown(output), std::string("cannot run the netCDF writer: ") + std::strerror(errno));
    const char* argv[] = {GBN_PYTHON, "-m", "gbn._netcdf", input.c_str(), target.c_str(), nullptr};
    int signal = 0;
    const int status = RunChild(argv, fileno(errors.get()), signal);
    if (signal != 0) {
        // the writer has ended: nothing of it can come back after this
        removed.Remove();
        kept.reset();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return 128 + signal;
    }
    if (status == -1) return Fail(Shown(output), std::string("cannot run ") + GBN_PYTHON + " for the netCDF writer");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string said;
        std::rewind(errors.get());
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, errors.get())) > 0;) said.append(buffer, n);
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(input, ec);
        if (said.find("No space left") == std::string::npos && out.FullDisk(ec ? 0 : size))
            said += "\nNo space left on device";
        return Fail(Shown(output), OneLine(said, dir, Shown(output)));
    }
    if (std::rename(target.c_str(), out.path().c_str()) != 0)
        return Fail(Shown(output), std::string("cannot be written: ") + std::strerror(errno));
    if (!out.Commit(why)) return Fail(Shown(output), why);
    return 0;
#endif
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string FormatList() {
    std::string list;
    for (const OutputFormat& f : OutputFormats()) {
        std::string suffixes;
        for (const char* suffix : f.suffixes) suffixes += (suffixes.empty() ? "" : " or ") + std::string(suffix);
        list += (list.empty() ? "" : ", ") + suffixes + " (" + f.what + ", --to " + f.name + ")";
    }
    return list;
}

// The output's format: the one --to names, else the one its suffix says;
// standard output is GBN unless --to says otherwise. 0 or the usage status.
int ChooseFormat(const Args& args, const std::string& output, const OutputFormat*& chosen) {
    const std::vector<OutputFormat>& formats = OutputFormats();
    if (args.Has("--to")) {
        const std::string to = Lower(args.Get("--to"));
        for (const OutputFormat& f : formats) {
            bool match = to == f.name;
            for (const char* suffix : f.suffixes) match = match || to == suffix + 1;
            if (match) return chosen = &f, 0;
        }
        return UsageError("convert: --to " + Q(args.Get("--to")) + ": no such format; the formats are " + FormatList());
    }
    if (output == "-") return chosen = &formats.front(), 0;
    const std::string name = output.substr(output.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    const std::string suffix = dot == std::string::npos || dot == 0 ? std::string() : Lower(name.substr(dot));
    for (const OutputFormat& f : formats)
        for (const char* known : f.suffixes)
            if (suffix == known) return chosen = &f, 0;
    return UsageError("convert: " + Q(output) + ": the output's format is told by its suffix: " + FormatList() +
                      "; name the output so, or give --to FORMAT");
}

}  // namespace

// The options of a CSV input, checked for form before any file is read.
int ParseCsvOptions(const Args& args, NamedNumbers& types, NamedNumbers& hits, char& delimiter) {
    if (int status = ParsePairs(args, "--type", types, 0, 255)) return status;
    for (const auto& t : types)
        if (!IsHostType(t.second))
            return UsageError("convert: --type " + t.first + "=" + std::to_string(t.second) +
                              ": not a host type code (1 to 8, 17, 18)");
    if (int status = ParsePairs(args, "--hits", hits, 1, INT16_MAX)) return status;
    if (args.Has("--max-gap")) {
        int64_t most;
        if (!ParseInteger(args.Get("--max-gap"), 1, INT32_MAX, most))
            return UsageError("convert: --max-gap needs a count of fids, 1 or more, got " + Q(args.Get("--max-gap")));
        if (!args.Has("--fill-gaps")) return UsageError("convert: --max-gap bounds --fill-gaps, which is not given");
    }
    return ParseDelimiter(args, delimiter);
}

int WriteGbnOutput(const ConvertJob& job) {
    const bool standardInput = job.input == "-";
    NamedNumbers types, hits;
    char delimiter = 0;
    if (int status = ParseCsvOptions(job.args, types, hits, delimiter)) return status;
    gbnclient::OutputFile out;
    std::string why;
    if (!out.Begin(job.output, standardInput ? std::vector<std::string>() : std::vector<std::string>{job.input}, why))
        return Fail(Shown(job.output), why);
    if (job.inputIsGbn) return FromGbn(job.plugin, job.args, out, job.stamp);
    FilePtr spool;
    if (job.readOnce) {
        if (int status = SpoolInput(job.input, spool)) return status;
        if (LooksLikeGbn(spool.get()))
            return Fail(standardInput ? "standard input" : Shown(job.input),
                        "holds a GBN file; convert reads GBN input from a file named by its path");
    }
    // a CSV larger than memory is said so, and leaves nothing behind
    try {
        return ConvertCsv(job.plugin, job.args, types, hits, out, spool.get(), delimiter, job.stamp);
    } catch (const std::bad_alloc&) {
        return Fail(Shown(job.output), "cannot be written: out of memory");
    }
}

namespace {

int NeedsGbnInput(const ConvertJob& job, const std::string& what) {
    const std::string name = job.input == "-" ? "standard input" : Shown(job.input);
    if (job.readOnce)
        return Fail(name, what + " output is made from a GBN file named by its path, not read from a pipe");
    return Fail(name, what + " output is made from a GBN file; convert the CSV to GBN first");
}

}  // namespace

int WriteNetcdfOutput(const ConvertJob& job) {
    if (!job.inputIsGbn) return NeedsGbnInput(job, "netCDF");
    return ToNetcdf(job.input, job.output);
}

int WriteCsvOutput(const ConvertJob& job) {
    if (!job.inputIsGbn) return NeedsGbnInput(job, "CSV");
    Survey s;
    if (int status = OpenSurvey(job.input, s)) return status;
    std::vector<Pick> picks;
    if (int status = PickFields(s, "convert", job.args.Has("--fields"), job.args.Get("--fields"), true, picks))
        return status;
    std::vector<int> lines;
    if (int status = ChooseLines(s, LineChoice(), lines)) return status;
    return WriteDumpFile(s, picks, lines, job.output);
}

int WriteAsegOutput(const ConvertJob& job) {
    // the .dat and .dfn names are taken before the table; --to aseg alone cannot name three files
    if (IsAsegConvert(job.args)) return RunConvertAseg(job.plugin, job.args);
    return UsageError("convert: ASEG-GDF2 is three files named after OUT.dat (or OUT.dfn); give such a name");
}

int RunConvert(gbnclient::Plugin& plugin, const Args& args) {
    // ASEG-GDF2 in or out goes its own way
    if (IsAsegConvert(args)) return RunConvertAseg(plugin, args);
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    const OutputFormat* format = nullptr;
    if (int status = ChooseFormat(args, output, format)) return status;
    {
        NamedNumbers types, hits;
        char delimiter = 0;
        if (int status = ParseCsvOptions(args, types, hits, delimiter)) return status;
    }
    int64_t stamp;
    if (int status = CheckSourceDateEpoch(stamp)) return status;

    const bool standardInput = input == "-";
    std::error_code ec;
    if (!standardInput && !std::filesystem::exists(input, ec)) return Fail(Shown(input), "no such file");
    // a pipe, a FIFO or a device is read once, and not probed: probing would eat its first bytes
    const bool readOnce = standardInput || !std::filesystem::is_regular_file(input, ec);
    if (!standardInput && std::filesystem::is_directory(input, ec)) return Fail(Shown(input), "is a directory");
    const bool gbn = !readOnce && plugin.IsGbn(input);
    if (gbn)
        for (const char* option : {"--type", "--hits", "--rename", "--lossy", "--delimiter", "--fill-gaps", "--max-gap", "--schema", "--like",
                                    "--decimal", "--null"})
            if (args.Has(option)) return UsageError(std::string("convert: ") + option + " applies to CSV input only");
    return format->write(ConvertJob{plugin, args, input, output, gbn, readOnce, stamp});
}
