// probe, info and dump: looking at files without changing them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/selection.h"
#include "cli/report.h"
#include "cli/text.h"
#include "gbn/core/class_table.h"

namespace {

// Values held in memory at once while dumping, whatever the line length.
const int64_t DUMP_CHUNK_BYTES = 8 << 20;

void PrintTable(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    for (const auto& row : rows) {
        std::string line = " ";
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string pad(widths[c] - row[c].size(), ' ');
            line += ' ';
            const bool right = c < rightAligned.size() && rightAligned[c];
            line += right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : std::string());
        }
        std::printf("%s\n", line.c_str());
    }
}

std::string ClassText(int code) {
    const char* name = GbnClassName(code);
    return name ? std::to_string(code) + " " + name : std::to_string(code);
}

std::string ColumnName(const gbnclient::Field& field, int k) {
    return field.values == 1 ? field.name : field.name + "[" + std::to_string(k) + "]";
}

int InfoJson(const gbnclient::OpenedFile& gbn, const std::vector<gbnclient::Line>& lines) {
    std::string out = "{\n  \"fields\": [";
    const char* sep = "\n";
    for (const gbnclient::Field& f : gbn.fields()) {
        out += sep;
        out += "    {\"name\": " + JsonQuote(f.name) + ", \"type\": " + std::to_string(f.attr.DataType) +
               ", \"type_bytes\": " + std::to_string(f.attr.TypeBytes) +
               ", \"hits_per_fid\": " + std::to_string(f.attr.HitsPerFid) +
               ", \"channels\": " + std::to_string(f.attr.Channels) +
               ", \"class_code\": " + std::to_string(f.attr.ClassCode) +
               ", \"show_width\": " + std::to_string(f.attr.ShowWidth) +
               ", \"show_decimals\": " + std::to_string(f.attr.ShowDecimals) + "}";
        sep = ",\n";
    }
    out += gbn.fields().empty() ? "],\n" : "\n  ],\n";
    out += "  \"lines\": [";
    sep = "\n";
    for (const gbnclient::Line& l : lines) {
        out += sep;
        out += "    {\"line\": " + std::to_string(l.number) + ", \"line_type\": " + std::to_string(l.type) +
               ", \"flight\": " + std::to_string(l.flight) + ", \"start_fid\": " + std::to_string(l.startFid) +
               ", \"end_fid\": " + std::to_string(l.endFid) + "}";
        sep = ",\n";
    }
    out += lines.empty() ? "],\n" : "\n  ],\n";
    out += "  \"flights\": [";
    sep = "\n";
    for (const gbnclient::Flight& f : gbn.flights()) {
        out += sep;
        out += "    {\"flight\": " + std::to_string(f.flight) + ", \"date\": " + std::to_string(f.date) +
               ", \"start_fid\": " + std::to_string(f.startFid) + ", \"end_fid\": " + std::to_string(f.endFid) +
               "}";
        sep = ",\n";
    }
    out += gbn.flights().empty() ? "]\n}\n" : "\n  ]\n}\n";
    std::fputs(out.c_str(), stdout);
    return FinishStdout() ? 0 : Fail("standard output", "cannot be written");
}

}  // namespace

int RunProbe(gbnclient::Plugin& plugin, const Args& args) {
    for (const std::string& file : args.positional)
        std::printf("%s: %s\n", file.c_str(), plugin.IsGbn(file) ? "GBN" : "not GBN");
    return FinishStdout() ? 0 : Fail("standard output", "cannot be written");
}

int RunInfo(gbnclient::Plugin& plugin, const Args& args) {
    std::unique_ptr<gbnclient::OpenedFile> opened;
    if (int status = OpenGbn(plugin, args.positional[0], opened)) return status;
    gbnclient::OpenedFile& gbn = *opened;
    const std::vector<gbnclient::Line>& lines = gbn.lines();
    if (args.Has("--json")) return InfoJson(gbn, lines);

    int64_t rows = 0;
    for (const gbnclient::Line& l : lines) rows += l.fids();

    std::printf("%s\n", gbn.path().c_str());
    std::printf("fields (%zu):\n", gbn.fields().size());
    std::vector<std::vector<std::string>> table = {{"name", "type", "bytes", "hits", "channels", "class", "format"}};
    for (const gbnclient::Field& f : gbn.fields())
        table.push_back({f.name, std::to_string(f.attr.DataType) + " " + HostTypeName(f.attr.DataType),
                         std::to_string(f.attr.TypeBytes), std::to_string(f.attr.HitsPerFid),
                         std::to_string(f.attr.Channels), ClassText(f.attr.ClassCode),
                         std::to_string(f.attr.ShowWidth) + "." + std::to_string(f.attr.ShowDecimals)});
    PrintTable(table, {false, false, true, true, true, false, false});

    std::printf("lines (%zu):\n", lines.size());
    table = {{"line", "type", "flight", "start_fid", "end_fid", "rows"}};
    for (const gbnclient::Line& l : lines)
        table.push_back({std::to_string(l.number), std::to_string(l.type), std::to_string(l.flight),
                         std::to_string(l.startFid), std::to_string(l.endFid), std::to_string(l.fids())});
    PrintTable(table, {true, true, true, true, true, true});

    std::printf("flights (%zu):\n", gbn.flights().size());
    table = {{"flight", "date", "start_fid", "end_fid"}};
    for (const gbnclient::Flight& f : gbn.flights())
        table.push_back({std::to_string(f.flight), std::to_string(f.date), std::to_string(f.startFid),
                         std::to_string(f.endFid)});
    PrintTable(table, {true, true, true, true});

    std::printf("total: %zu fields, %zu lines, %zu flights, %lld rows\n", gbn.fields().size(), lines.size(),
                gbn.flights().size(), static_cast<long long>(rows));
    return FinishStdout() ? 0 : Fail("standard output", "cannot be written");
}

int RunDump(gbnclient::Plugin& plugin, const Args& args) {
    const std::string& file = args.positional[0];
    LineChoice choice;
    if (args.Has("--line") && !ParseLineChoice(args.Get("--line"), choice))
        return UsageError("dump: --line needs N or N:TYPE, got '" + args.Get("--line") + "'");

    std::unique_ptr<gbnclient::OpenedFile> opened;
    if (int status = OpenGbn(plugin, file, opened)) return status;
    gbnclient::OpenedFile& gbn = *opened;
    std::vector<gbnclient::Field> fields;
    if (int status = SelectFields(gbn, args.Get("--fields"), fields)) return status;

    std::vector<const gbnclient::Line*> chosen;
    for (const gbnclient::Line& line : gbn.lines())
        if (choice.Matches(line)) chosen.push_back(&line);
    if (!choice.any && chosen.empty()) return Fail(file, "no line " + args.Get("--line"));

    BinaryStdout();
    std::string out = "line,line_type,flight,date,fid";
    int64_t rowBytes = 0;
    for (const gbnclient::Field& f : fields) {
        for (int k = 0; k < f.values; ++k) out += "," + CsvQuote(ColumnName(f, k));
        rowBytes += f.rowBytes;
    }
    out += '\n';

    const int64_t chunkFids = std::max<int64_t>(1, DUMP_CHUNK_BYTES / std::max<int64_t>(1, rowBytes));
    std::vector<std::vector<unsigned char>> values(fields.size());
    int status = 0;
    for (const gbnclient::Line* at : chosen) {
        const gbnclient::Line& line = *at;
        const std::string prefix = std::to_string(line.number) + "," + std::to_string(line.type) + "," +
                                   std::to_string(line.flight) + "," + std::to_string(line.date) + ",";
        for (int64_t first = line.startFid; first <= line.endFid && status == 0; first += chunkFids) {
            const int64_t last = std::min<int64_t>(line.endFid, first + chunkFids - 1);
            for (size_t f = 0; f < fields.size() && status == 0; ++f)
                if (gbnclient::Error e = gbn.ReadStored(line, fields[f], static_cast<int32_t>(first),
                                                        static_cast<int32_t>(last), values[f])) {
                    if (e.messages.empty()) e.text = "cannot read field " + fields[f].name + " of line " + LineName(line);
                    status = Fail(file, e);
                }
            if (status != 0) break;
            for (int64_t fid = first; fid <= last; ++fid) {
                out += prefix;
                out += std::to_string(fid);
                const int64_t row = fid - first;
                for (size_t f = 0; f < fields.size(); ++f) {
                    const int bytes = fields[f].attr.TypeBytes;
                    const unsigned char* p = values[f].data() + row * fields[f].rowBytes;
                    for (int k = 0; k < fields[f].values; ++k, p += bytes) {
                        out += ',';
                        AppendValue(out, p, fields[f].attr.DataType);
                    }
                }
                out += '\n';
                if (out.size() >= (1u << 20)) {
                    std::fwrite(out.data(), 1, out.size(), stdout);
                    out.clear();
                }
            }
        }
        if (status != 0) break;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (status != 0) return status;
    return FinishStdout() ? 0 : Fail("standard output", "cannot be written");
}
