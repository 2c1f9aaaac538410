// gbn: look at, convert and plot GBN survey files through the plug-in.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "client/plugin.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

struct Option {
    const char* name;
    bool takesValue;
};

struct Command {
    const char* name;
    int (*run)(gbnclient::Plugin&, const Args&);
    int minPositional;
    int maxPositional;  // -1: no limit
    std::vector<Option> options;
    const char* help;
};

const char* const PROGRAM_HELP =
    "Usage: gbn [--plugin PATH] COMMAND [ARGS]\n"
    "\n"
    "Looks at, converts and plots GBN survey files through the GBN plug-in,\n"
    "loaded at run time as the host application loads it.\n"
    "\n"
    "Commands:\n"
    "  probe FILE...                     tell GBN files from others\n"
    "  info FILE [--json]                fields, lines and flights of a file\n"
    "  dump FILE [--line N] [--fields A,B]\n"
    "                                    values as CSV, one row per fid\n"
    "  convert INPUT OUTPUT.gbn [--fields A,B] [--type NAME=CODE] [--hits NAME=H]\n"
    "                                    GBN or CSV to a new GBN file\n"
    "  plot FILE --field NAME --line N [-o OUT.svg]\n"
    "                                    profile of a field along a line, as SVG\n"
    "\n"
    "Options:\n"
    "  --plugin PATH   the plug-in library (default: " GBN_PLUGIN_FILE " beside this program)\n"
    "  --help          this text; 'gbn COMMAND --help' for a command\n"
    "  --version       the program's version\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written,\n"
    "2 on a usage error.\n";

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"probe", &RunProbe, 1, -1, {},
         "Usage: gbn probe FILE...\n"
         "\n"
         "Prints one line per file: its name and 'GBN' or 'not GBN', as the\n"
         "plug-in's probe judges it (an existing file by its first bytes, a\n"
         "missing one by its extension). Exit status 0.\n"},
        {"info", &RunInfo, 1, 1, {{"--json", false}},
         "Usage: gbn info FILE [--json]\n"
         "\n"
         "Opens FILE through the plug-in and prints what the host holds: the\n"
         "fields (name, type, bytes, hits per fid, channels, class, display\n"
         "format), the lines (number, type, flight, fid range, rows), the\n"
         "flights (number, date, fid range) and totals.\n"
         "\n"
         "  --json   one JSON object with the keys fields, lines and flights\n"},
        {"dump", &RunDump, 1, 1, {{"--line", true}, {"--fields", true}},
         "Usage: gbn dump FILE [--line N[:TYPE]] [--fields A,B,...]\n"
         "\n"
         "Prints the values as CSV, one row per fid: line, line_type, flight,\n"
         "date (yyyymmdd), fid, then one column per value of each field: NAME,\n"
         "or NAME[0], NAME[1], ... for a field of several values per fid.\n"
         "Numbers read back exactly.\n"
         "\n"
         "  --line N[:TYPE]   only line N (of that line type)\n"
         "  --fields A,B,...  only these fields, in this order\n"},
        {"convert", &RunConvert, 2, 2, {{"--fields", true}, {"--type", true}, {"--hits", true}},
         "Usage: gbn convert INPUT OUTPUT.gbn [--fields A,B,...] [--type NAME=CODE]...\n"
         "                   [--hits NAME=H]...\n"
         "\n"
         "Writes OUTPUT.gbn through the plug-in. INPUT is a GBN file or a CSV file\n"
         "shaped as 'gbn dump' prints it: columns line and fid are required;\n"
         "line_type, flight and date are optional (0, 1 and 0); every other\n"
         "column is a field, and NAME[0]..NAME[k-1] make one field of k values.\n"
         "\n"
         "  --fields A,B,...  only these fields, in this order\n"
         "  --type NAME=CODE  host type of a CSV field: 1 int8, 2 uint8, 3 int16,\n"
         "                    4 uint16, 5 int32, 6 uint32, 7 int64, 8 uint64,\n"
         "                    17 float32, 18 float64 (default: the smallest signed\n"
         "                    integer type that holds the column, else 18)\n"
         "  --hits NAME=H     the k values of NAME are H samples per fid of k/H\n"
         "                    values each (default 1 sample of k values)\n"},
        {"plot", &RunPlot, 1, 1, {{"--field", true}, {"--line", true}, {"-o", true}},
         "Usage: gbn plot FILE --field NAME --line N[:TYPE] [-o OUT.svg]\n"
         "\n"
         "Draws the profile of one field along one line as an SVG picture: fid\n"
         "axis, value axis, one polyline per value of the field. Writes OUT.svg,\n"
         "or standard output when -o is not given or is '-'.\n"},
    };
    return commands;
}

const Command* FindCommand(const std::string& name) {
    for (const Command& command : Commands())
        if (name == command.name) return &command;
    return nullptr;
}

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
        if (optionsDone || word.size() < 2 || word[0] != '-') {
            args.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsDone = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            help = true;
            continue;
        }
        std::string name = word, value;
        bool inlineValue = false;
        const size_t eq = word.find('=');
        if (word.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            inlineValue = true;
        }
        const Option* option = FindOption(command, name);
        if (option == nullptr) return UsageError(std::string(command.name) + ": unknown option " + name);
        if (option->takesValue) {
            if (!inlineValue) {
                if (i + 1 >= words.size()) return UsageError(std::string(command.name) + ": " + name + " needs a value");
                value = words[++i];
            }
            args.options[name].push_back(value);
        } else {
            if (inlineValue) return UsageError(std::string(command.name) + ": " + name + " takes no value");
            args.options[name];
        }
    }
    if (help) return 0;
    const int n = static_cast<int>(args.positional.size());
    if (n < command.minPositional) return UsageError(std::string(command.name) + ": missing arguments");
    if (command.maxPositional >= 0 && n > command.maxPositional)
        return UsageError(std::string(command.name) + ": too many arguments");
    return 0;
}

}  // namespace

void BinaryStdout() {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

bool FinishStdout() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

int main(int argc, char** argv) {
    std::vector<std::string> words;
    std::string pluginPath;
    bool pluginGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--plugin") {
            if (i + 1 >= argc) return UsageError("--plugin needs a path");
            pluginPath = argv[++i];
            pluginGiven = true;
        } else if (word.compare(0, 9, "--plugin=") == 0) {
            pluginPath = word.substr(9);
            pluginGiven = true;
        } else {
            words.push_back(word);
        }
    }

    if (words.empty()) return UsageError("no command given");
    if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        std::fputs(PROGRAM_HELP, stdout);
        return 0;
    }
    if (words[0] == "--version") {
        std::printf("gbn %s\n", GBN_CLI_VERSION);
        return 0;
    }
    const Command* command = FindCommand(words[0]);
    if (command == nullptr) {
        if (words[0][0] == '-') return UsageError("unknown option " + words[0]);
        return UsageError("unknown command " + words[0]);
    }

    Args args;
    bool help = false;
    const int status = ParseArgs(*command, std::vector<std::string>(words.begin() + 1, words.end()), args, help);
    if (status != 0) return status;
    if (help) {
        std::fputs(command->help, stdout);
        return 0;
    }

    if (!pluginGiven) pluginPath = gbnclient::Plugin::BesideProgram();
    std::shared_ptr<gbnclient::Plugin> plugin;
    if (gbnclient::Error e = gbnclient::Plugin::Load(pluginPath, plugin)) return Fail(pluginPath, e);
    InstallProgressDisplay();
    return command->run(*plugin, args);
}
