// gbn: look at, convert and plot GBN survey files through the plug-in.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "client/output_file.h"
#include "client/plugin.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// A table row may leave out the last member: {"--line", true} takes one value at most, {"--line",
// true, true} collects several.
struct Option {
    const char* name;
    bool takesValue;
    bool repeatable = false;  // else a second value is refused, not silently kept
};

// A command needs the plug-in, or reads files alone (then no plug-in is loaded).
struct Runner {
    int (*withPlugin)(gbnclient::Plugin&, const Args&) = nullptr;
    int (*alone)(const Args&) = nullptr;
    // The constructors are implicit so that a table row can name a function directly. The
    // function's parameters choose the overload, so just one of the two pointers is set, and main
    // tests which.
    Runner(int (*run)(gbnclient::Plugin&, const Args&)) : withPlugin(run) {}
    Runner(int (*run)(const Args&)) : alone(run) {}
};

// One row drives the lookup, the argument checks, the help and the start of a command. ParseArgs
// refuses an option that is not in the row, so a new option has to be listed here before the
// command can receive it. The two limits count only positional words, after options and their
// values have been taken out.
struct Command {
    const char* name;
    Runner run;
    int minPositional;
    int maxPositional;  // -1: no limit
    std::vector<Option> options;
    // Printed as it stands, so it has to bring its own final newline.
    const char* help;
};

// GBN_PLUGIN_FILE must be a string literal, since it is joined to its neighbours at compile time.
// The list of commands is written by hand and not drawn from Commands(), so a new command needs an
// entry in both places.
const char* const PROGRAM_HELP =
    "Usage: gbn [--plugin PATH] COMMAND [ARGS]\n"
    "\n"
    "Looks at, converts, plots and maps GBN survey files. Looking reads the\n"
    "file itself, a line at a time; check, convert and saves go through the\n"
    "GBN plug-in, loaded at run time as the host application loads it.\n"
    "\n"
    "Commands:\n"
    "  probe FILE...                     tell GBN files from others\n"
    "  info FILE [--json]                fields, lines and flights, from the header alone\n"
    "  dump FILE [--line N] [--fields A,B] [-o OUT.csv]\n"
    "                                    values as CSV, one row per fid\n"
    "  check FILE                        open FILE as the host does, every value\n"
    "  convert INPUT OUTPUT [--to FORMAT] [--fields A,B] [--type NAME=TYPE] [--hits NAME=H]\n"
    "          [--rename OLD=NEW] [--lossy] [--delimiter C] [--fill-gaps]\n"
    "                                    GBN or CSV to GBN; GBN to netCDF or CSV\n"
    "  plot FILE --field NAME --line N [--line M]... [-o OUT.svg]\n"
    "                                    profile of a field along lines, as SVG\n"
    "  map FILE [--field NAME] [-x X -y Y] [-o OUT.svg]\n"
    "                                    plan view of every line's track, as SVG\n"
    "  view FILE [--port N] [--no-browser]\n"
    "                                    the survey in the browser: map, profiles, lines\n"
    "  help COMMAND                      the help of a command\n"
    "\n"
    "Options:\n"
    "  --plugin PATH   the plug-in library (default: " GBN_PLUGIN_FILE " beside this program)\n"
    "  --help          this text; 'gbn help COMMAND' for a command\n"
    "  --version       the program's version\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written (or,\n"
    "for probe, is not GBN), 2 on a usage error.\n";

// The table is built on the first call and then kept, unchanged, until the program ends.
// FindCommand and FindOption rely on this: they return pointers into it.
const std::vector<Command>& Commands() {
    // Each row follows the order of Command's members: name, function, least and greatest number
    // of positional words, options, help. For example, 1, -1 for probe means one file or more, and
    // 2, 2 for convert means exactly an input and an output. An empty option list still leaves
    // --help, which ParseArgs handles by itself.
    static const std::vector<Command> commands = {
        {"probe", &RunProbe, 1, -1, {},
         "Usage: gbn probe FILE...\n"
         "\n"
         "Prints one line per file: its name and 'GBN' or 'not GBN', as the\n"
         "plug-in's probe judges it (an existing file by its first bytes, a\n"
         "missing one by its extension; a path that is missing, a directory or\n"
         "unreadable is said so beside the answer). Exit status 0 when every\n"
         "FILE is a GBN file, else 1.\n"},
        {"info", &RunInfo, 1, 1, {{"--json", false}},
         "Usage: gbn info FILE [--json]\n"
         "\n"
         "Prints the fields (name, type, bytes, hits per fid, channels, class,\n"
         "display format), the lines (number, type, flight, fid range, rows), the\n"
         "flights (number, date, fid range) and totals. Reads the header, the\n"
         "channel table and the line index only, never a value, so it is quick\n"
         "on a file of any size; 'gbn check FILE' loads every value as the host.\n"
         "\n"
         "  --json   one JSON object with the keys file, fields, lines, flights\n"
         "           and totals\n"},
        {"dump", &RunDump, 1, 1, {{"--line", true}, {"--fields", true}, {"-o", true}},
         "Usage: gbn dump FILE [--line N[:TYPE]] [--fields A,B,...] [-o OUT.csv]\n"
         "\n"
         "Prints the values as CSV, one row per fid: line, line_type, flight,\n"
         "date (yyyymmdd), fid, then one column per value of each field: NAME,\n"
         "or NAME[0], NAME[1], ... for a field of several values per fid.\n"
         "Numbers read back exactly. Reads one line at a time, and of it only\n"
         "the fields asked for.\n"
         "\n"
         "  --line N[:TYPE]   only line N (of that line type)\n"
         "  --fields A,B,...  only these fields, in this order\n"
         "  -o OUT.csv        into OUT.csv, whole or not at all (default: standard output)\n"},
        {"check", &RunCheck, 1, 1, {},
         "Usage: gbn check FILE\n"
         "\n"
         "Opens FILE through the plug-in exactly as the host does, loads every\n"
         "value of every field and line, and prints what the host then holds.\n"
         "Exit status 0 when the host opens it, 1 with the host's errors when\n"
         "not: run it before handing a file on.\n"},
        {"view", &RunView, 1, 1,
         {{"--port", true}, {"--bind", true}, {"--no-browser", false}, {"--allow-remote", false}},
         "Usage: gbn view FILE [--port N] [--no-browser] [--bind ADDRESS --allow-remote]\n"
         "\n"
         "Shows FILE in the browser: a map of every line's track coloured by a\n"
         "channel, profiles of chosen channels along the selected line, the line\n"
         "list and the channel table. Serves the page from this machine on\n"
         "127.0.0.1 (port 0, the default, picks a free one), prints its address\n"
         "with a one-time token as the first line, opens it in the browser unless\n"
         "--no-browser, and serves until interrupted (Ctrl-C), then exits 0.\n"
         "Only this server's own address and a browser holding the token's cookie\n"
         "are answered; --bind to another address needs --allow-remote.\n"},
        {"convert", &RunConvert, 2, 2,
         {{"--fields", true}, {"--type", true, true}, {"--hits", true, true}, {"--lossy", false},
          {"--rename", true, true}, {"--delimiter", true}, {"--fill-gaps", false}, {"--max-gap", true}, {"--to", true},
          {"--schema", true}, {"--like", true},
          // ASEG-GDF2
          {"--dfn", true}, {"--line", true}, {"--flight", true}, {"--date", true}, {"--fid", true},
          {"--null", true, true}, {"--decimals", true, true}, {"--decimal", true}},
         "Usage: gbn convert INPUT OUTPUT [--to FORMAT] [--fields A,B,...] [--type NAME=TYPE]...\n"
         "                   [--hits NAME=H]... [--rename OLD=NEW]... [--lossy]\n"
         "                   [--delimiter C] [--fill-gaps [--max-gap N]]\n"
         "                   [--schema INFO.json | --like FILE.gbn]\n"
         "\n"
         "Writes OUTPUT in the format its suffix names: .gbn (GBN, through the\n"
         "plug-in), .nc or .nc4 (CF netCDF, from a GBN file), .csv (CSV as dump\n"
         "prints it, from a GBN file), .dat or .dfn (ASEG-GDF2, below); any other\n"
         "name needs --to gbn, netcdf or csv (OUTPUT '-', standard output, is GBN\n"
         "unless --to says). INPUT is a GBN file or a CSV file\n"
         "shaped as 'gbn dump' prints it: columns line and fid (in any case) are\n"
         "required; line_type, flight and date are optional (0, 1 and 0); every\n"
         "other column is a field, and NAME[0]..NAME[k-1] make one field of k\n"
         "values. Cells are cut at commas, semicolons or tabs, whichever the header\n"
         "line holds most; lines end at LF, CRLF or CR. Dates are 20240312,\n"
         "2024-03-12 or 2024/03/12, days of the calendar. An empty cell is NaN in a\n"
         "floating-point field and an error in an integer one. INPUT '-' is\n"
         "standard input (CSV only), OUTPUT '-' standard output.\n"
         "\n"
         "  --to FORMAT       gbn, netcdf or csv, whatever OUTPUT's name says\n"
         "  --fields A,B,...  only these fields, in this order\n"
         "  --type NAME=TYPE  host type of a CSV field, by name or code: int8 (1),\n"
         "                    uint8 (2), int16 (3), uint16 (4), int32 (5), uint32 (6),\n"
         "                    float32 (17), float64 (18); 64-bit integers (7, 8) are\n"
         "                    refused, as GBN readers do not read them back\n"
         "                    (default: the smallest signed integer type that\n"
         "                    holds the column, else float64)\n"
         "  --hits NAME=H     the k values of NAME are H samples per fid of k/H\n"
         "                    values each (default 1 sample of k values)\n"
         "  --rename OLD=NEW  store column OLD (or OLD[0].. of an array) as field NEW\n"
         "  --lossy           accept values the type rounds, and say on standard\n"
         "                    error how many (else such a value is an error)\n"
         "  --delimiter C     cut cells at C ('tab' for a tab), whatever the header holds\n"
         "  --fill-gaps       fill a gap in a line's fids with rows of NaN (every field\n"
         "                    must be of a floating-point type), saying how many fids in\n"
         "                    each line; else a gap is an error\n"
         "  --max-gap N       the longest gap --fill-gaps fills, in fids (default 10000)\n"
         "  --schema FILE     each field's type, samples, values, display format, class,\n"
         "                    units, label and other attributes, from what 'gbn info\n"
         "                    --json' printed of a file (options given win)\n"
         "  --like FILE.gbn   the same, from a GBN file\n"
         "  --decimal ,       numbers written with a decimal comma (cells cut at ';')\n"
         "  --null TEXT       a dummy, read as NaN in a real column (repeatable: -99999, *)\n"
         "\n"
         "ASEG-GDF2: INPUT SURVEY.dat (or .dfn) reads the pair into OUTPUT.gbn;\n"
         "OUTPUT OUT.dat (or .dfn) writes OUT.dfn, OUT.dat and OUT.des from a GBN file.\n"
         "  --dfn PATH        the definition, when it does not lie beside the .dat\n"
         "  --line NAME       the line field (default LINE, LINE_NO, LINENUMBER, FLTLINE,\n"
         "                    FLIGHTLINE); --flight, --date, --fid likewise\n"
         "  --null VALUE      written for NaN, at each field's decimals (default -99999)\n"
         "  --decimals NAME=D write channel NAME with D decimals\n"
         "  --lossy           drop text fields (in) or round to the decimals (out)\n"},
        {"plot", &RunPlot, 1, 1,
         {{"--field", true}, {"--line", true, true}, {"-o", true}, {"--null", true, true}, {"--distance", false}},
         "Usage: gbn plot FILE --field NAME --line N[:TYPE] [--line M]... [-o OUT.svg]\n"
         "\n"
         "Draws the profile of one field along one or more lines as an SVG\n"
         "picture: fid axis, value axis, one curve per value of the field and\n"
         "line, broken where a value is missing (NaN), a marker where a curve\n"
         "has one point, and a legend. Writes OUT.svg, or standard output when\n"
         "-o is not given or is '-'. A field with no finite value on the lines\n"
         "is an error (exit 1).\n"},
        {"map", &RunMap, 1, 1,
         {{"--field", true}, {"-x", true}, {"-y", true}, {"-o", true}, {"--null", true, true}, {"--range", true}},
         "Usage: gbn map FILE [--field NAME] [-x X] [-y Y] [-o OUT.svg]\n"
         "\n"
         "Draws the plan view of every line's track as an SVG picture, at equal\n"
         "scale on both axes, each line labelled at its ends; lines of a line type\n"
         "other than the most common one (tie lines) are dashed. With --field\n"
         "(NAME, or NAME[k] for one value of several) the tracks are coloured by\n"
         "its values, with a colour bar. The coordinates are the channels of a\n"
         "coordinate CLASS (CS, ECS, GCS, PCS) where the file has two, else the\n"
         "fields named X/Y, EASTING/NORTHING, EAST/NORTH, LON/LAT or\n"
         "LONGITUDE/LATITUDE in any case, else those given by -x and -y; standard\n"
         "error says which were used. Writes OUT.svg, or standard output.\n"},
    };
    return commands;
}

// The match is exact, including case. nullptr means no such command, and main turns that into a
// usage error.
const Command* FindCommand(const std::string& name) {
    for (const Command& command : Commands())
        if (name == command.name) return &command;
    return nullptr;
}

// Searches the options of one command only, so --line can be single for dump and repeatable for
// plot. The name has to come without a '=value' part.
const Option* FindOption(const Command& command, const std::string& name) {
    for (const Option& option : command.options)
        if (name == option.name) return &option;
    return nullptr;
}

// Parses the words after the command name; 0, or the usage exit status.
int ParseArgs(const Command& command, const std::vector<std::string>& words, Args& args, bool& help) {
    bool optionsDone = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone '-' is shorter than two characters and so counts as positional, which is how
        // convert gets it for standard input or output. A word such as -5 is looked up as an
        // option unless '--' came before it.
        if (optionsDone || word.size() < 2 || word[0] != '-') {
            args.positional.push_back(word);
            continue;
        }
        // The first '--' is dropped and everything after it is positional, so a file whose name
        // begins with a dash can still be given.
        if (word == "--") {
            optionsDone = true;
            continue;
        }
        // Help does not end the loop, so an unknown option on the same command line is still
        // reported as an error.
        if (word == "--help" || word == "-h") {
            help = true;
            continue;
        }
        std::string name = word, value;
        bool inlineValue = false;
        const size_t eq = word.find('=');
        // Only long options are split, and at the first '='. --type=TMI=int16 gives the name
        // --type and the value TMI=int16, while -o=a.svg is looked up whole and found unknown.
        if (word.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            inlineValue = true;
        }
        const Option* option = FindOption(command, name);
        if (option == nullptr) return UsageError(std::string(command.name) + ": unknown option " + name);
        if (option->takesValue) {
            // The next word is taken as the value whatever it looks like, so --null -99999 works
            // without '='. Moving i past it keeps the value from being read again as an option.
            if (!inlineValue) {
                if (i + 1 >= words.size()) return UsageError(std::string(command.name) + ": " + name + " needs a value");
                value = words[++i];
            }
            // Indexing creates the list on first use. Each accepted use adds an entry, even an
            // empty one from '--line=', so a list that is not empty means the option was given
            // before.
            std::vector<std::string>& values = args.options[name];
            if (!option->repeatable && !values.empty())
                return UsageError(std::string(command.name) + ": " + name + " is given twice ('" + values.back() +
                                  "' and '" + value + "'); it takes one value");
            values.push_back(value);
        } else {
            if (inlineValue) return UsageError(std::string(command.name) + ": " + name + " takes no value");
            // Creates an entry with no values: the key alone records the flag, and giving the flag
            // twice changes nothing.
            args.options[name];
        }
    }
    // Returns before the counts are checked, so that 'gbn dump --help' shows the help and does not
    // complain of a missing FILE.
    if (help) return 0;
    // Counted only after the loop, because options and files may be mixed in any order.
    const int n = static_cast<int>(args.positional.size());
    if (n < command.minPositional) return UsageError(std::string(command.name) + ": missing arguments");
    if (command.maxPositional >= 0 && n > command.maxPositional)
        return UsageError(std::string(command.name) + ": too many arguments");
    return 0;
}

// Host type names that --type takes beside the codes.
const char* const TYPE_NAMES[][2] = {{"int8", "1"},   {"uint8", "2"},   {"int16", "3"},    {"uint16", "4"},
                                     {"int32", "5"},  {"uint32", "6"},  {"int64", "7"},    {"uint64", "8"},
                                     {"float32", "17"}, {"float64", "18"}};

// NAME=int16 becomes NAME=3, which is what convert reads.
std::string TypeByName(const std::string& pair) {
    // Cut at the last '=', so a field name may contain one: A=B=int16 is the field A=B with the
    // type int16.
    const size_t eq = pair.rfind('=');
    if (eq == std::string::npos) return pair;
    std::string type = pair.substr(eq + 1);
    // tolower is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char. Only the type is lowered, so TMI=Int16 becomes TMI=3 and the field name keeps
    // its case.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& entry : TYPE_NAMES)
        if (type == entry[0]) return pair.substr(0, eq + 1) + entry[1];
    // A numeric code, or a name that is not in the table, passes through unchanged and is not
    // judged here.
    return pair;
}

// Checks of convert's paired options that say exactly what is wrong.
int CheckConvertPairs(Args& args) {
    // Indexing creates an empty --type entry when the option was not given; the end of this
    // function takes it out again.
    for (std::string& pair : args.options["--type"]) pair = TypeByName(pair);
    for (const std::string& pair : args.All("--hits")) {
        const size_t eq = pair.rfind('=');
        // A pair without '=' or without a field name passes through here, since the message below
        // could not name the field.
        if (eq == std::string::npos || eq == 0) continue;
        const std::string h = pair.substr(eq + 1);
        // Judges only text made of digits and signs: TMI=0 and TMI=-2 are refused here, while
        // TMI=abc and an empty count go on to the command as they are.
        if (h.find_first_not_of("0123456789+-") == std::string::npos && !h.empty() && std::atoll(h.c_str()) < 1)
            return UsageError("convert: --hits " + pair + ": the samples per fid of " + pair.substr(0, eq) +
                              " must be 1 or more");
    }
    // A flag is recorded by its key alone, so an empty entry left behind would look as if --type
    // had been given.
    if (args.options["--type"].empty()) args.options.erase("--type");
    return 0;
}

// Text to standard output, for help and version; exit 1 when it cannot be written.
int Say(const char* text) {
    // The result of fputs is not needed: the stream remembers a failed write, and buffered text
    // may fail only when it is flushed. FinishStdout looks at both.
    std::fputs(text, stdout);
    return FinishStdout() ? 0 : Fail("standard output", StdoutProblem());
}

}  // namespace

// In text mode Windows writes each newline as CR LF, which would corrupt binary output. Call this
// before the first byte is written, as it does not change what has already gone out. On other
// systems it does nothing.
void BinaryStdout() {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

namespace {
int g_stdoutError = 0;  // errno of the failed write, kept for the message
}

bool FinishStdout() {
    // The flush sends out what is still buffered, and ferror catches an earlier write that failed
    // even when this flush succeeds. Without this call a full disk could go unnoticed.
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    // Stored at once, because later library calls may change errno before the message is built.
    if (!ok) g_stdoutError = errno;
    return ok;
}

// Reads what FinishStdout stored, so it is of use only after that has returned false. With no
// error number the text names no cause.
std::string StdoutProblem() {
    return g_stdoutError != 0 ? std::string("cannot be written: ") + std::strerror(g_stdoutError) : "cannot be written";
}

int main(int argc, char** argv) {
    std::vector<std::string> words;
    std::string pluginPath;
    bool pluginGiven = false;
    // Takes --plugin out wherever it stands, before or after the command, and collects the other
    // words in order. The commands' own option lists therefore do not need to know it.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            // Starts at the '--' itself, because ParseArgs has to see it as well to stop reading
            // options. A --plugin behind it is then an ordinary positional word.
            for (; i < argc; ++i) words.push_back(argv[i]);
            break;
        }
        std::string given;
        if (word == "--plugin") {
            if (i + 1 >= argc) return UsageError("--plugin needs a path");
            given = argv[++i];
        } else if (word.compare(0, 9, "--plugin=") == 0) {
            // 9 is the length of '--plugin='. With nothing behind it the path is empty and is
            // refused below.
            given = word.substr(9);
        } else {
            words.push_back(word);
            continue;
        }
        // Both spellings arrive here, so '--plugin a --plugin=b' is caught too.
        if (pluginGiven) return UsageError("--plugin is given twice; it takes one path");
        if (given.empty()) return UsageError("--plugin needs a path");
        pluginPath = given;
        pluginGiven = true;
    }
    // a bare file name would be searched for on the library path, not taken from here
    if (pluginGiven && pluginPath.find_first_of("/\\") == std::string::npos) pluginPath = "./" + pluginPath;

    if (words.empty()) return UsageError("no command given");
    // Help and version are answered before any plug-in is loaded, so they work where the library
    // is missing. 'gbn --help dump' does the same as 'gbn help dump'.
    if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        if (words.size() == 1) return Say(PROGRAM_HELP);
        const Command* asked = FindCommand(words[1]);
        if (asked == nullptr) return UsageError("help: no command " + words[1]);
        if (words.size() > 2) return UsageError("help: one command at a time");
        return Say(asked->help);
    }
    if (words[0] == "--version") {
        if (words.size() > 1) return UsageError("--version takes no arguments");
        const std::string version = std::string("gbn ") + GBN_CLI_VERSION + "\n";
        return Say(version.c_str());
    }
    // The command must be the first word left once --plugin is out, so its options have to come
    // after it.
    const Command* command = FindCommand(words[0]);
    if (command == nullptr) {
        // Index 0 of an empty string gives a zero character, so an empty first word is reported as
        // an unknown command.
        if (words[0][0] == '-') return UsageError("unknown option " + words[0]);
        return UsageError("unknown command " + words[0]);
    }

    Args args;
    bool help = false;
    // The command's own name is left out, so that it is not counted as a positional word.
    const int status = ParseArgs(*command, std::vector<std::string>(words.begin() + 1, words.end()), args, help);
    if (status != 0) return status;
    if (help) return Say(command->help);
    // Has to come after ParseArgs, which collects the pairs, and before the command starts, which
    // expects type codes and not names.
    if (std::string(command->name) == "convert")
        if (int bad = CheckConvertPairs(args)) return bad;

    // an interrupted write leaves no temporary behind
    gbnclient::OutputFile::RemoveOnSignals();
    // A command that reads files alone returns here, before a plug-in path is worked out or a
    // library loaded. It therefore runs without the plug-in, and a path given with --plugin is not
    // used.
    if (command->run.alone != nullptr) return command->run.alone(args);
    if (!pluginGiven) pluginPath = gbnclient::Plugin::BesideProgram();
    // Held in main until the command returns, so the reference handed to the command stays valid
    // for the whole run.
    std::shared_ptr<gbnclient::Plugin> plugin;
    // The error tests as true only when loading failed. The message names the path that was tried,
    // which helps when it is the default one.
    if (gbnclient::Error e = gbnclient::Plugin::Load(pluginPath, plugin)) return Fail(pluginPath, e);
    InstallProgressDisplay();
    // What the command returns becomes the exit status of the program.
    return command->run.withPlugin(*plugin, args);
}
