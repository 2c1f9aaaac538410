// convert: a GBN or CSV file to a new GBN file, written by the plug-in.
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/csv.h"
#include "cli/output_file.h"
#include "cli/report.h"
#include "cli/selection.h"
#include "cli/text.h"
#include "client/memory_file.h"
#include "client/text_codes.h"

namespace {

const int64_t CHUNK_BYTES = 8 << 20;

// The save goes to the output's temporary, which replaces the output only
// once whole, so a failed run leaves no half file and an older file untouched.
int Saved(const gbnclient::Error& e, OutputFile& out, const std::string& output) {
    ShowStrayMessages(output);
    if (e) return Fail(output, e);
    std::string why;
    return out.Commit(why) ? 0 : Fail(output, why);
}

int FromGbn(gbnclient::Plugin& plugin, const Args& args, OutputFile& out) {
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    std::unique_ptr<gbnclient::OpenedFile> gbn;
    if (int status = OpenGbn(plugin, input, gbn)) return status;
    std::vector<gbnclient::Field> chosen;
    if (int status = SelectFields(*gbn, args.Get("--fields"), chosen)) return status;
    return Saved(gbn->Save(out.path(), chosen), out, output);
}

// ---- CSV ----

struct CsvField {
    std::string name;      // as in the header, UTF-8
    std::vector<int> columns;  // the column of each value, in storage order
    bool indexed = false;      // written as NAME[k]
    int hits = 1;
    int type = 0;
    bool forced = false;
    // what the values seen so far need
    bool real = false;
    int64_t minimum = INT64_MAX;
    int64_t maximum = INT64_MIN;
    int decimals = 0;
    size_t index = 0;  // among the fields written
    int typeBytes = 0;
    std::vector<unsigned char> chunk;
};

struct CsvLine {
    int32_t number = 0, type = 0, flight = 1, date = 0;
    int32_t startFid = 0, endFid = 0;
};

enum Special { COL_LINE, COL_TYPE, COL_FLIGHT, COL_DATE, COL_FID, SPECIALS };
const char* const SPECIAL_NAMES[SPECIALS] = {"line", "line_type", "flight", "date", "fid"};

// "NAME[k]": the name and k; false for a plain name.
bool SplitIndexed(const std::string& column, std::string& name, int& k) {
    if (column.size() < 4 || column.back() != ']') return false;
    const size_t open = column.rfind('[');
    if (open == std::string::npos || open == 0 || open + 2 > column.size() - 1) return false;
    int64_t v;
    const std::string digits = column.substr(open + 1, column.size() - open - 2);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!ParseInteger(digits, 0, INT16_MAX - 1, v)) return false;
    name = column.substr(0, open);
    k = static_cast<int>(v);
    return true;
}

typedef std::map<std::string, int> NamedNumbers;

// NAME=NUMBER options, checked for form before any file is read.
int ParsePairs(const Args& args, const char* option, NamedNumbers& out, int lo, int hi) {
    auto it = args.options.find(option);
    if (it == args.options.end()) return 0;
    for (const std::string& item : it->second) {
        const size_t eq = item.rfind('=');
        int64_t v;
        if (eq == std::string::npos || eq == 0 || !ParseInteger(item.substr(eq + 1), lo, hi, v))
            return UsageError(std::string("convert: ") + option + " needs NAME=NUMBER, got '" + item + "'");
        out[item.substr(0, eq)] = static_cast<int>(v);
    }
    return 0;
}

class CsvConversion {
public:
    CsvConversion(gbnclient::Plugin& plugin, const Args& args, const NamedNumbers& types, const NamedNumbers& hits,
                  OutputFile& out)
        : m_plugin(plugin), m_args(args), m_input(args.positional[0]), m_output(args.positional[1]), m_types(types),
          m_hits(hits), m_out(out) {}
    CsvConversion(const CsvConversion&) = delete;
    CsvConversion& operator=(const CsvConversion&) = delete;

    int Run() {
        if (int status = Scan()) return status;
        if (int status = Build()) return status;
        if (int status = Load()) return status;
        if (m_chosen.empty()) return Fail(m_output, "no field to write");
        return Saved(m_file->Save(m_plugin, m_out.path()), m_out, m_output);
    }

private:
    int Error(int64_t line, const std::string& text) {
        return Fail(m_input + ":" + std::to_string(line), text);
    }

    CsvField* FindField(const std::string& name) {
        for (CsvField& f : m_fields)
            if (f.name == name) return &f;
        return nullptr;
    }

    int ReadHeader(CsvReader& csv, std::vector<std::string_view>& cells) {
        if (!csv.Next(cells)) {
            if (!csv.error().empty()) return Fail(m_input, csv.error());
            return Fail(m_input, "empty file: a header line is needed");
        }
        m_columnCount = cells.size();
        std::fill(std::begin(m_special), std::end(m_special), -1);
        std::map<std::string, std::map<int, int>> indexed;  // name -> k -> column
        for (size_t c = 0; c < cells.size(); ++c) {
            const std::string column(cells[c]);
            bool special = false;
            for (int s = 0; s < SPECIALS; ++s)
                if (column == SPECIAL_NAMES[s]) {
                    if (m_special[s] >= 0) return Error(csv.lineNumber(), "column " + column + " appears twice");
                    m_special[s] = static_cast<int>(c);
                    special = true;
                }
            if (special) continue;
            if (column.empty()) return Error(csv.lineNumber(), "column " + std::to_string(c + 1) + " has no name");
            std::string name;
            int k = 0;
            const bool isIndexed = SplitIndexed(column, name, k);
            if (!isIndexed) name = column;
            CsvField* field = FindField(name);
            if (field == nullptr) {
                m_fields.emplace_back();
                field = &m_fields.back();
                field->name = name;
                field->indexed = isIndexed;
            } else if (field->indexed != isIndexed || !isIndexed) {
                return Error(csv.lineNumber(), "column " + column + " clashes with another column of field " + name);
            }
            if (isIndexed && !indexed[name].emplace(k, static_cast<int>(c)).second)
                return Error(csv.lineNumber(), "column " + column + " appears twice");
            if (!isIndexed) field->columns.push_back(static_cast<int>(c));
        }
        if (m_special[COL_LINE] < 0 || m_special[COL_FID] < 0)
            return Error(csv.lineNumber(), "the columns line and fid are needed");

        for (CsvField& f : m_fields) {
            if (f.indexed) {
                const auto& ks = indexed[f.name];
                int expect = 0;
                for (const auto& kc : ks) {
                    if (kc.first != expect)
                        return Error(csv.lineNumber(), "column " + f.name + "[" + std::to_string(expect) + "] is missing");
                    f.columns.push_back(kc.second);
                    ++expect;
                }
            }
            std::string hostName;
            if (!gbnclient::Utf8ToGbk(f.name, hostName))
                return Error(csv.lineNumber(), "field name " + f.name + " cannot be held in the host's code page");
            if (hostName.size() > sizeof(_FieldAttribute::Name) - 1)
                return Error(csv.lineNumber(), "field name " + f.name + " is longer than 31 bytes");
        }
        return 0;
    }

    int ChooseFields() {
        if (!m_args.Has("--fields")) {
            for (CsvField& f : m_fields) m_chosen.push_back(&f);
        } else {
            for (const std::string& name : SplitList(m_args.Get("--fields"))) {
                CsvField* f = FindField(name);
                if (f == nullptr) return Fail(m_input, "no field named " + name);
                if (std::find(m_chosen.begin(), m_chosen.end(), f) != m_chosen.end())
                    return Fail(m_input, "field " + name + " is named twice");
                m_chosen.push_back(f);
            }
        }
        for (const auto& t : m_types) {
            CsvField* f = FindField(t.first);
            if (f == nullptr) return Fail(m_input, "--type " + t.first + ": no field named " + t.first);
            f->type = t.second;
            f->forced = true;
        }
        for (const auto& h : m_hits) {
            CsvField* f = FindField(h.first);
            if (f == nullptr) return Fail(m_input, "--hits " + h.first + ": no field named " + h.first);
            if (f->columns.size() % static_cast<size_t>(h.second) != 0)
                return Fail(m_input, "--hits " + h.first + "=" + std::to_string(h.second) + ": the field has " +
                                         std::to_string(f->columns.size()) + " values per fid");
            f->hits = h.second;
        }
        for (const CsvField* f : m_chosen)
            if (f->columns.size() > static_cast<size_t>(INT16_MAX))
                return Fail(m_input, "field " + f->name + " has more values per fid than the host holds");
        return 0;
    }

    // Line, type, flight, date and fid of a row.
    int RowKeys(const CsvReader& csv, const std::vector<std::string_view>& cells, CsvLine& keys, int32_t& fid) {
        int32_t* targets[SPECIALS] = {&keys.number, &keys.type, &keys.flight, &keys.date, &fid};
        keys = CsvLine();
        for (int s = 0; s < SPECIALS; ++s) {
            if (m_special[s] < 0) continue;
            int64_t v;
            if (!ParseInteger(cells[static_cast<size_t>(m_special[s])], INT32_MIN, INT32_MAX, v))
                return Error(csv.lineNumber(), std::string(SPECIAL_NAMES[s]) + " '" +
                                                   std::string(cells[static_cast<size_t>(m_special[s])]) +
                                                   "' is not a 32-bit integer");
            *targets[s] = static_cast<int32_t>(v);
        }
        // a GBN line header holds the date as its digits: anything else would come back changed
        if (keys.date < 0 || keys.date > 99999999)
            return Error(csv.lineNumber(), "date " + std::to_string(keys.date) + " is not of the form yyyymmdd");
        return 0;
    }

    // First pass: the shape of the file, its lines and flights, and the
    // types the values need. Nothing is kept but that.
    int Scan() {
        CsvReader csv;
        if (!csv.Open(m_input)) return Fail(m_input, "cannot be read: " + csv.error());
        std::vector<std::string_view> cells;
        if (int status = ReadHeader(csv, cells)) return status;
        if (int status = ChooseFields()) return status;

        Progress progress("reading", csv.size());
        std::set<std::pair<int32_t, int32_t>> seen;
        std::set<int32_t> warned;
        unsigned char scratch[8];
        std::string why;
        int64_t rows = 0;
        while (csv.Next(cells)) {
            if (cells.size() != m_columnCount)
                return Error(csv.lineNumber(), std::to_string(cells.size()) + " cells where the header has " +
                                                   std::to_string(m_columnCount));
            CsvLine keys;
            int32_t fid = 0;
            if (int status = RowKeys(csv, cells, keys, fid)) return status;
            if (m_lines.empty() || m_lines.back().number != keys.number || m_lines.back().type != keys.type) {
                if (!seen.insert({keys.number, keys.type}).second)
                    return Error(csv.lineNumber(), "line " + std::to_string(keys.number) +
                                                       " appears again: the rows of a line must stand together");
                keys.startFid = keys.endFid = fid;
                m_lines.push_back(keys);
                if (keys.type == 1 && !m_warnedType)
                    m_warnedType = true, Warn(m_input, "GBN stores line type 1 as 0; those lines read back as type 0");
                if (keys.flight == 0 && !m_warnedFlight)
                    m_warnedFlight = true, Warn(m_input, "GBN readers take flight 0 as flight 9999");
                auto flight = m_flights.find(keys.flight);
                if (flight == m_flights.end()) {
                    m_flights.emplace(keys.flight, keys.date);
                } else if (flight->second != keys.date && warned.insert(keys.flight).second) {
                    Warn(m_input, "flight " + std::to_string(keys.flight) + " has the dates " +
                                      std::to_string(flight->second) + " and " + std::to_string(keys.date) +
                                      "; a flight keeps one date, the first");
                }
            } else {
                CsvLine& line = m_lines.back();
                if (line.endFid == INT32_MAX || fid != line.endFid + 1)
                    return Error(csv.lineNumber(), "fid " + std::to_string(fid) + " follows fid " +
                                                       std::to_string(line.endFid) + " on line " +
                                                       std::to_string(line.number) + ": the fids of a line go up by 1");
                if (keys.flight != line.flight || keys.date != line.date)
                    return Error(csv.lineNumber(), "flight or date changes within line " + std::to_string(line.number));
                line.endFid = fid;
            }
            ++rows;
            if (rows > INT32_MAX) return Error(csv.lineNumber(), "more rows than the host holds");

            for (CsvField* f : m_chosen)
                for (size_t k = 0; k < f->columns.size(); ++k) {
                    const std::string_view text = cells[static_cast<size_t>(f->columns[k])];
                    if (f->forced) {
                        if (!EncodeCell(text, f->type, scratch, why))
                            return Error(csv.lineNumber(), ColumnText(*f, k) + ": '" + std::string(text) + "': " + why);
                        continue;
                    }
                    const Cell cell = ClassifyCell(text);
                    if (cell.kind == CellKind::Bad)
                        return Error(csv.lineNumber(), ColumnText(*f, k) + ": '" + std::string(text) + "' is not a number");
                    if (cell.kind == CellKind::Real) {
                        f->real = true;
                        f->decimals = std::max(f->decimals, cell.decimals);
                    } else {
                        f->minimum = std::min(f->minimum, cell.integer);
                        f->maximum = std::max(f->maximum, cell.integer);
                    }
                }
            progress.Set(csv.bytesRead());
        }
        if (!csv.error().empty()) return Error(csv.lineNumber(), csv.error());
        if (m_lines.empty()) Warn(m_input, "no rows: the GBN file will hold no line, and GBN readers do not open such a file");

        for (CsvField* f : m_chosen) {
            if (!f->forced) f->type = InferType(*f);
            if (f->type == HT_INT64 || f->type == HT_UINT64)
                Warn(m_input, "field " + f->name + " holds 64-bit integers, which GBN readers do not read back; "
                              "--type " + f->name + "=18 stores them as 64-bit floating point");
        }
        return 0;
    }

    static std::string ColumnText(const CsvField& f, size_t k) {
        return f.indexed ? f.name + "[" + std::to_string(k) + "]" : f.name;
    }

    static int InferType(const CsvField& f) {
        if (f.real || f.minimum > f.maximum) return HT_FLOAT64;
        if (f.minimum >= INT8_MIN && f.maximum <= INT8_MAX) return HT_INT8;
        if (f.minimum >= INT16_MIN && f.maximum <= INT16_MAX) return HT_INT16;
        if (f.minimum >= INT32_MIN && f.maximum <= INT32_MAX) return HT_INT32;
        return HT_INT64;
    }

    // The in-memory data file with every field, flight and line, its
    // values still zero.
    int Build() {
        std::vector<gbnclient::FieldSpec> fields;
        for (CsvField* f : m_chosen) {
            gbnclient::FieldSpec spec;
            spec.name = f->name;
            spec.hostType = f->type;
            spec.hitsPerFid = f->hits;
            spec.channels = static_cast<int>(f->columns.size() / static_cast<size_t>(f->hits));
            spec.showWidth = IsIntegerType(f->type) ? 10 : 12;
            spec.showDecimals = IsIntegerType(f->type) ? 0 : std::min(f->decimals, 10);
            f->index = fields.size();
            f->typeBytes = HostTypeBytes(f->type);
            fields.push_back(spec);
        }
        std::vector<gbnclient::FlightSpec> flights;
        for (const auto& flight : m_flights) flights.push_back({flight.first, flight.second});
        std::vector<gbnclient::LineSpec> lines;
        for (const CsvLine& l : m_lines) lines.push_back({l.number, l.type, l.flight, l.startFid, l.endFid});
        const gbnclient::Error e = gbnclient::MemoryFile::Create(m_input, fields, flights, lines, m_file);
        ShowStrayMessages(m_input);
        return e ? Fail(m_input, e) : 0;
    }

    // Second pass: the values, written line by line in chunks of fids.
    int Load() {
        CsvReader csv;
        if (!csv.Open(m_input)) return Fail(m_input, "cannot be read: " + csv.error());
        std::vector<std::string_view> cells;
        if (!csv.Next(cells)) return Fail(m_input, "changed while it was read");

        int64_t rowBytes = 0;
        for (const CsvField* f : m_chosen) rowBytes += f->typeBytes * static_cast<int64_t>(f->columns.size());
        const int64_t chunkFids = std::max<int64_t>(1, CHUNK_BYTES / std::max<int64_t>(1, rowBytes));
        for (CsvField* f : m_chosen) f->chunk.resize(static_cast<size_t>(chunkFids * f->typeBytes) * f->columns.size());

        Progress progress("loading", csv.size());
        size_t lineIndex = 0;
        bool inLine = false;
        int64_t chunkFirst = 0, nextFid = 0;
        std::string why;
        gbnclient::Error writeError;
        auto flush = [&](int64_t last) {
            if (last < chunkFirst) return true;
            for (CsvField* f : m_chosen) {
                const int64_t bytes = (last - chunkFirst + 1) * f->typeBytes * static_cast<int64_t>(f->columns.size());
                writeError = m_file->Write(lineIndex, f->index, static_cast<int32_t>(chunkFirst),
                                           static_cast<int32_t>(last), f->chunk.data(), static_cast<size_t>(bytes));
                if (writeError) return false;
            }
            chunkFirst = last + 1;
            return true;
        };
        while (csv.Next(cells)) {
            CsvLine keys;
            int32_t fid = 0;
            if (cells.size() != m_columnCount || RowKeys(csv, cells, keys, fid) != 0)
                return Fail(m_input, "changed while it was read");
            if (!inLine || nextFid > m_lines[lineIndex].endFid) {
                if (inLine) {
                    if (!flush(nextFid - 1)) return Fail(m_input, writeError);
                    ++lineIndex;
                }
                if (lineIndex >= m_lines.size()) return Fail(m_input, "changed while it was read");
                inLine = true;
                chunkFirst = nextFid = m_lines[lineIndex].startFid;
            }
            const CsvLine& line = m_lines[lineIndex];
            if (keys.number != line.number || keys.type != line.type || fid != nextFid)
                return Fail(m_input, "changed while it was read");
            const int64_t row = nextFid - chunkFirst;
            for (CsvField* f : m_chosen) {
                const size_t width = static_cast<size_t>(f->typeBytes);
                unsigned char* at = f->chunk.data() + static_cast<size_t>(row) * width * f->columns.size();
                for (size_t k = 0; k < f->columns.size(); ++k, at += width)
                    if (!EncodeCell(cells[static_cast<size_t>(f->columns[k])], f->type, at, why))
                        return Error(csv.lineNumber(), ColumnText(*f, k) + ": " + why);
            }
            ++nextFid;
            if (nextFid - chunkFirst == chunkFids && !flush(nextFid - 1)) return Fail(m_input, writeError);
            progress.Set(csv.bytesRead());
        }
        if (!csv.error().empty()) return Error(csv.lineNumber(), csv.error());
        if (inLine && !flush(nextFid - 1)) return Fail(m_input, writeError);
        if (m_lines.size() != (inLine ? lineIndex + 1 : 0)) return Fail(m_input, "changed while it was read");
        return 0;
    }

    gbnclient::Plugin& m_plugin;
    const Args& m_args;
    const std::string m_input;
    const std::string m_output;
    const NamedNumbers m_types, m_hits;
    OutputFile& m_out;
    size_t m_columnCount = 0;
    int m_special[SPECIALS];
    std::vector<CsvField> m_fields;  // filled once by the header, never resized after
    std::vector<CsvField*> m_chosen;
    std::vector<CsvLine> m_lines;
    std::map<int32_t, int32_t> m_flights;  // flight -> date
    std::unique_ptr<gbnclient::MemoryFile> m_file;
    bool m_warnedType = false, m_warnedFlight = false;
};

}  // namespace

int RunConvert(gbnclient::Plugin& plugin, const Args& args) {
    const std::string& input = args.positional[0];
    const std::string& output = args.positional[1];
    NamedNumbers types, hits;
    if (int status = ParsePairs(args, "--type", types, 0, 255)) return status;
    for (const auto& t : types)
        if (!IsHostType(t.second))
            return UsageError("convert: --type " + t.first + "=" + std::to_string(t.second) +
                              ": not a host type code (1 to 8, 17, 18)");
    if (int status = ParsePairs(args, "--hits", hits, 1, INT16_MAX)) return status;

    std::error_code ec;
    if (!std::filesystem::exists(input, ec)) return Fail(input, "no such file");
    const bool gbn = plugin.IsGbn(input);
    if (gbn && (args.Has("--type") || args.Has("--hits")))
        return UsageError("convert: --type and --hits apply to CSV input only");
    OutputFile out;
    std::string why;
    if (!out.Begin(output, {input}, why)) return Fail(output, why);
    if (gbn) return FromGbn(plugin, args, out);
    CsvConversion conversion(plugin, args, types, hits, out);
    return conversion.Run();
}
