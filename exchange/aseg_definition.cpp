// The .dfn: DEFN records in the forms delivered files show.
#include <filesystem>
#include <system_error>

#include "exchange/aseg.h"
#include "exchange/aseg_text.h"

namespace gbn {
namespace exchange {

// Parses the .dfn into an AsegDefinition and matches a .dfn with its .dat on disk.
// ReadAsegDefinition goes through the file record by record, cuts each at its semicolons into a
// header and field parts, and has ParseFormat decode the format of every data field. The first
// problem ends the reading: Refuse fills the AsegError and returns false, and Message later
// renders it as one line. Finding the pair is independent of parsing: FindAsegPair searches the
// directory through FindBeside, while IsAsegPath and SiblingPath look only at the path's text. No
// state is kept between calls.
std::string AsegError::Message() const {
    std::string out = Shown(file);
    if (record > 0) out += ":" + std::to_string(record);
    out += ": ";
    if (firstColumn > 0)
        out += firstColumn == lastColumn ? "column " + std::to_string(firstColumn) + ": "
                                         : "columns " + std::to_string(firstColumn) + "-" + std::to_string(lastColumn) + ": ";
    return out + text;
}

namespace {

// Returns false so that a caller can refuse in one return statement. The columns are cleared
// because the same AsegError may still hold those of an earlier failure.
bool Refuse(AsegError& error, const std::string& file, int64_t record, std::string text) {
    error.file = file;
    error.record = record;
    error.firstColumn = error.lastColumn = 0;
    error.text = std::move(text);
    return false;
}

std::string Q(std::string_view t) { return "'" + Shown(t) + "'"; }

// "4F10.3": repeat, letter, width, decimals; false for anything else.
bool ParseFormat(std::string_view t, AsegField& f) {
    size_t i = 0;
    auto number = [&](int& v) {
        const size_t from = i;
        int64_t n = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && n < 100000) n = n * 10 + (t[i++] - '0');
        // The loop stops once n reaches 100000, so the cast cannot overflow; a run of more than
        // five digits, leading zeros included, is then refused below.
        v = static_cast<int>(n);
        return i > from && i - from <= 5;
    };
    f.repeat = 1;
    // The count is read only when a digit comes first: "4F10.3" gives repeat 4, letter F, width
    // 10, decimals 3, while "F10.3" keeps repeat 1. "0F10.3" passes here and is refused at the
    // end.
    if (i < t.size() && t[i] >= '0' && t[i] <= '9' && !number(f.repeat)) return false;
    if (i == t.size()) return false;
    char letter = t[i++];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter != 'I' && letter != 'F' && letter != 'E' && letter != 'D' && letter != 'A') return false;
    f.letter = letter;
    if (!number(f.width) || f.width < 1) return false;
    f.decimals = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        // "I10.2", "F10." and "F3.3" all fail here: integers and text take no decimals, a point
        // needs digits after it, and the decimals must be fewer than the columns.
        if (letter == 'I' || letter == 'A' || !number(f.decimals) || f.decimals >= f.width) return false;
    }
    // Leftover characters refuse the whole format, so "F10.3X" is not taken as F10.3.
    if (i != t.size() || f.repeat < 1) return false;
    f.kind = letter == 'I' ? AsegKind::Integer : letter == 'A' ? AsegKind::Text : AsegKind::Real;
    return true;
}

// Blanks inside taken out and letters upper-cased: "End  Defn" is "ENDDEFN".
std::string Squeezed(std::string_view t) {
    std::string out;
    for (char c : t)
        if (!IsBlank(c)) out += c;
    return Upper(out);
}

}  // namespace

// Fields collect in a local definition that is moved to `out` only at the very end, so a refusal
// leaves `out` as the caller passed it.
bool ReadAsegDefinition(const std::string& path, AsegDefinition& out, AsegError& error) {
    RecordReader reader;
    std::string why;
    if (!reader.Open(path, why)) return Refuse(error, path, 0, "cannot be read: " + why);
    AsegDefinition def;
    std::string_view record;
    // Set when END DEFN turns up among a record's parts, where a break leaves only the loop over
    // parts and not the one over records.
    bool ended = false;
    while (!ended && reader.Next(record)) {
        const int64_t at = reader.record();
        std::string_view t = Trim(record);
        if (t.empty()) continue;
        if (Squeezed(t) == "ENDDEFN") break;
        if (t.size() < 4 || !SameNoCase(t.substr(0, 4), "DEFN"))
            return Refuse(error, path, at, "not a definition record: it does not begin with DEFN");
        t.remove_prefix(4);
        // an optional sequence number, with or without blanks around it
        while (!t.empty() && (IsBlank(t.front()) || (t.front() >= '0' && t.front() <= '9'))) t.remove_prefix(1);
        std::vector<std::string_view> parts;
        // Empty pieces are kept and at least one piece is always pushed, so parts[0], the header,
        // exists even for a bare DEFN. "ST=RECD,RT=;X:F10.2" gives the header "ST=RECD,RT=" and
        // one field part, "X:F10.2".
        for (size_t from = 0;;) {
            const size_t semi = t.find(';', from);
            parts.push_back(t.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
            if (semi == std::string_view::npos) break;
            from = semi + 1;
        }
        // the record header: ST=RECD (or RECORD) and RT=<type>
        bool isRecord = false;
        std::string type;
        for (size_t from = 0;;) {
            const std::string_view head = parts[0];
            const size_t comma = head.find(',', from);
            const std::string_view item = Trim(head.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            const size_t eq = item.find('=');
            if (eq != std::string_view::npos) {
                const std::string key = Upper(Trim(item.substr(0, eq)));
                const std::string value = Upper(Trim(item.substr(eq + 1)));
                if (key == "ST") isRecord = value == "RECD" || value == "RECORD";
                if (key == "RT") type = value;
            }
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        if (!isRecord) {
            // the end may stand alone: "DEFN 20 ST=RECD,RT=;END DEFN" has its header, "END DEFN" has none
            if (Squeezed(parts[0]) == "ENDDEFN") break;
            return Refuse(error, path, at, "a definition record needs ST=RECD, got " + Q(Trim(parts[0])));
        }
        // A missing or empty RT means data. For another type only its name is kept, once, however
        // many records define it.
        const bool data = type.empty() || type == "DATA";
        if (!data) {
            bool known = false;
            for (const std::string& o : def.otherTypes) known = known || o == type;
            if (!known) def.otherTypes.push_back(type);
        }
        for (size_t p = 1; p < parts.size(); ++p) {
            const std::string_view part = Trim(parts[p]);
            if (part.empty()) continue;
            if (Squeezed(part) == "ENDDEFN") {
                ended = true;
                break;
            }
            // Comes after the END DEFN test, so that a record of another type can still end the
            // definition although its fields are skipped.
            if (!data) continue;
            AsegField f;
            f.record = at;
            const size_t c1 = part.find(':');
            if (c1 == std::string_view::npos)
                return Refuse(error, path, at, "field " + Q(part) + " has no format (NAME:FORMAT)");
            f.name = std::string(Trim(part.substr(0, c1)));
            // Only the first two colons separate anything; later ones stay in the attribute list,
            // so a value may contain a colon.
            const size_t c2 = part.find(':', c1 + 1);
            const std::string_view format = Trim(part.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
            if (f.name.empty()) return Refuse(error, path, at, "a field has no name");
            if (!ParseFormat(format, f))
                return Refuse(error, path, at, "field " + Q(f.name) + ": unknown format " + Q(format) +
                                                   " (Iw, Fw.d, Ew.d, Dw.d or Aw, with a repeat count before)");
            if (c2 != std::string_view::npos) {
                const std::string_view list = part.substr(c2 + 1);
                for (size_t from = 0;;) {
                    const size_t comma = list.find(',', from);
                    const std::string_view item =
                        Trim(list.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
                    const size_t eq = item.find('=');
                    if (eq != std::string_view::npos) {
                        // Keys are upper-cased for the comparisons below, while values keep the
                        // case they were written in.
                        f.attributes.emplace_back(Upper(Trim(item.substr(0, eq))), std::string(Trim(item.substr(eq + 1))));
                    } else if (!item.empty()) {
                        // a comma inside a long name
                        if (f.attributes.empty()) f.attributes.emplace_back(Upper(item), std::string());
                        else f.attributes.back().second += ", " + std::string(item);
                    }
                    if (comma == std::string_view::npos) break;
                    from = comma + 1;
                }
            }
            // Runs after the whole list is read, since a value may still grow by later pieces.
            // When a key is repeated, the last one counts.
            for (const auto& a : f.attributes) {
                if (a.first == "UNIT" || a.first == "UNITS") f.units = a.second;
                else if (a.first == "NAME") f.label = a.second;
                else if (a.first == "NULL") {
                    Number n;
                    if (ScanNumber(a.second, n) != NumberStatus::Ok)
                        return Refuse(error, path, at, "field " + Q(f.name) + ": NULL " + Q(a.second) + " is not a number");
                    f.hasNull = true;
                    f.nullText = a.second;
                    f.null = n.value;
                }
            }
            // Both conditions matter: RT:A4 is the tag, but RT:I4 is an ordinary integer field.
            f.tag = SameNoCase(f.name, "RT") && f.kind == AsegKind::Text;
            if (f.tag) def.declaresTag = true;
            // Compares with the fields of earlier DEFN records too, and without regard to case, so
            // "Mag" and "MAG" clash.
            for (const AsegField& g : def.fields)
                if (SameNoCase(g.name, f.name))
                    return Refuse(error, path, at, "field " + Q(f.name) + " is defined twice (also on line " +
                                                       std::to_string(g.record) + ")");
            def.fields.push_back(std::move(f));
        }
    }
    // The record loop also ends when reading fails, so this must be checked before the fields are
    // accepted; otherwise a partly read definition could pass as whole. A file that simply stops
    // without END DEFN is accepted.
    if (reader.failed()) return Refuse(error, path, reader.record(), "read error");
    bool any = false;
    // The tag does not count as data, so a definition holding only RT:A4 is refused.
    for (const AsegField& f : def.fields) any = any || !f.tag;
    if (!any) return Refuse(error, path, 0, "the definition has no data fields (DEFN records with RT= or RT=DATA)");
    out = std::move(def);
    return true;
}

bool IsAsegPath(const std::string& path) {
    const size_t dot = path.rfind('.');
    // A separator after the last dot means the dot belongs to a directory: "a.dat/survey" has no
    // extension.
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return false;
    const std::string ext = Upper(path.substr(dot));
    return ext == ".DAT" || ext == ".DFN";
}

std::string SiblingPath(const std::string& path, const char* extension) {
    const size_t dot = path.rfind('.');
    const std::string base = dot == std::string::npos ? path : path.substr(0, dot);
    std::string ext = extension;
    // keep the case the user wrote: SURVEY.DAT goes with SURVEY.DFN
    bool upper = dot != std::string::npos;
    // Only the extension decides: "survey.DAT" gives "survey.DFN", and "SURVEY.dat" gives
    // "SURVEY.dfn". Without a dot `upper` starts false, so the loop never runs and the extension
    // is added as passed.
    for (size_t i = dot + 1; upper && i < path.size(); ++i) upper = !(path[i] >= 'a' && path[i] <= 'z');
    return base + (upper ? Upper(ext) : ext);
}

namespace {

// A file beside `path` of its base name and `extension` in any case.
bool FindBeside(const std::string& path, const char* extension, std::string& found) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p(path);
    const std::string stem = p.stem().string();
    fs::path dir = p.parent_path();
    // A bare file name has an empty parent, which cannot be listed, so the current directory
    // stands in for it.
    if (dir.empty()) dir = ".";
    // The error_code forms keep an unreadable directory from throwing; it ends the search as not
    // found.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        // The base name must match in case, and only the extension is free. Directory order is
        // unspecified, so with both survey.dfn and survey.DFN present either may be found.
        if (name.stem().string() == stem && SameNoCase(name.extension().string(), extension) &&
            it->is_regular_file(ec)) {
            // Built from the original parent and not from `dir`, so "survey.dat" finds
            // "survey.dfn" and not "./survey.dfn".
            found = (p.parent_path() / name).string();
            return true;
        }
    }
    return false;
}

}  // namespace

// The two paths are filled in as the search goes, so they are meaningful only when it returns
// true.
bool FindAsegPair(const std::string& input, const std::string& dfn, std::string& datPath, std::string& dfnPath,
                  AsegError& error) {
    std::error_code ec;
    if (!std::filesystem::exists(input, ec)) return Refuse(error, input, 0, "no such file");
    const bool isDfn = Upper(std::filesystem::path(input).extension().string()) == ".DFN";
    if (isDfn) {
        if (!dfn.empty()) return Refuse(error, input, 0, "--dfn names the definition, and so does the input");
        dfnPath = input;
        if (!FindBeside(input, ".dat", datPath))
            return Refuse(error, input, 0, "no data file beside it (" + SiblingPath(input, ".dat") + ")");
        return true;
    }
    // Any input that is not a .dfn is taken as the data file, whatever its extension.
    datPath = input;
    // A definition named by the caller need only exist; it may have another base name or lie in
    // another directory.
    if (!dfn.empty()) {
        if (!std::filesystem::exists(dfn, ec)) return Refuse(error, dfn, 0, "no such file");
        dfnPath = dfn;
        return true;
    }
    if (!FindBeside(input, ".dfn", dfnPath))
        return Refuse(error, input, 0, "no definition file beside it (" + SiblingPath(input, ".dfn") +
                                           "); name it with --dfn PATH");
    return true;
}

}  // namespace exchange
}  // namespace gbn
