/*
 * Builds a list of channel descriptions from either of two sources, chosen in ReadDescriptions.
 * FromJson checks each entry of a parsed document and makes its attribute records from text,
 * converting them to the host's code page; FromGbn copies a file's channels and takes the
 * attribute records over from its channel table. Both print the first error, stop there and return
 * its status, so the list may then hold only the channels before it.
 */
#include "cli/schema.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/channel_table.h"
#include "cli/csv.h"
#include "cli/json.h"
#include "cli/report.h"
#include "cli/text.h"
#include "client/text_codes.h"
#include "gbn/core/byte_source.h"
#include "gbn/core/class_table.h"
#include "gbn/core/file.h"
#include "gbn/core/format.h"

namespace {

bool Integer(const JsonValue& v, int lo, int hi, int& out) {
    // The range is tested before the cast, so NaN and numbers too large for an int never reach it;
    // 2.5 fails because trunc gives 2.
    if (v.kind != JsonValue::Number || !(v.number >= lo && v.number <= hi) || std::trunc(v.number) != v.number)
        return false;
    out = static_cast<int>(v.number);
    return true;
}

int FromJson(const std::string& path, std::vector<ChannelDescription>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Shown(path), std::string("cannot be read: ") + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    JsonValue doc;
    std::string why;
    if (!ParseJson(text.str(), doc, why)) return Fail(Shown(path), "not JSON: " + why);
    const JsonValue& fields = doc["fields"];
    if (fields.kind != JsonValue::Array) return Fail(Shown(path), "holds no \"fields\" list, as 'gbn info --json' prints");
    for (size_t i = 0; i < fields.items.size(); ++i) {
        const JsonValue& f = fields.items[i];
        ChannelDescription d;
        const std::string where = "field " + std::to_string(i + 1);
        if (f["name"].kind != JsonValue::String || f["name"].text.empty())
            return Fail(Shown(path), where + " has no \"name\"");
        d.name = f["name"].text;
        // The range alone is not enough: a code within 1 to 18 that has no byte size is refused as
        // well.
        if (!Integer(f["type"], 1, 18, d.hostType) || HostTypeBytes(d.hostType) == 0)
            return Fail(Shown(path), where + " (" + Shown(d.name) + "): \"type\" is not a host type code");
        // An absent count keeps the default of 1, but one that is present and wrong is an error.
        if (f.Has("hits_per_fid") && !Integer(f["hits_per_fid"], 1, 32767, d.hits))
            return Fail(Shown(path), where + " (" + Shown(d.name) + "): \"hits_per_fid\" is not 1 to 32767");
        if (f.Has("channels") && !Integer(f["channels"], 1, 32767, d.channels))
            return Fail(Shown(path), where + " (" + Shown(d.name) + "): \"channels\" is not 1 to 32767");
        // Display settings are treated more softly than the counts: the result is ignored, and a
        // bad value leaves the default -1.
        if (f.Has("show_width")) Integer(f["show_width"], -32768, 32767, d.showWidth);
        if (f.Has("show_decimals")) Integer(f["show_decimals"], -32768, 32767, d.showDecimals);
        // the attributes as info prints them, else its label, units and class name
        std::vector<std::pair<std::string, std::string>> given;
        if (f["attributes"].kind == JsonValue::Object) {
            // Walking the keyword table rather than the object puts the records in slot order,
            // whatever order the JSON has, and passes over unknown keys.
            for (int slot = 0; slot < gbn::core::ATTR_SLOTS; ++slot) {
                const JsonValue& v = f["attributes"][GBN_ATTR_KEYWORDS[slot]];
                if (v.kind == JsonValue::String && !v.text.empty()) given.emplace_back(GBN_ATTR_KEYWORDS[slot], v.text);
            }
        } else {
            if (!f["label"].text.empty()) given.emplace_back("LABEL", f["label"].text);
            if (!f["class"].text.empty() && f["class"].text != "Unknown") given.emplace_back("CLASS", f["class"].text);
            if (!f["units"].text.empty()) given.emplace_back("UNITS", f["units"].text);
        }
        for (const auto& kv : given) {
            std::string host;
            // Converted before it is measured, because the limit counts bytes in the host's code
            // page, not in UTF-8.
            if (!gbnclient::Utf8ToGbk(kv.second, host))
                return Fail(Shown(path), where + " (" + Shown(d.name) + "): its " + kv.first +
                                             " cannot be held in the host's code page");
            if (host.size() > gbnoff::ATTR_VALUE_BYTES - 1)
                return Fail(Shown(path), where + " (" + Shown(d.name) + "): its " + kv.first + " is longer than " +
                                             std::to_string(gbnoff::ATTR_VALUE_BYTES - 1) + " bytes");
            // The code is looked up from the converted text; without a class it stays 0.
            if (kv.first == "CLASS") d.classCode = GbnClassCode(host.c_str());
            d.attributes.push_back(MakeAttribute(kv.first, host));
        }
        out.push_back(d);
    }
    return 0;
}

int FromGbn(const std::string& path, std::vector<ChannelDescription>& out) {
    gbn::core::FileSource source;
    if (!source.Open(path)) return Fail(Shown(path), std::string("cannot be read: ") + std::strerror(errno));
    gbn::core::File file;
    gbn::core::Error error;
    if (!file.Open(source, error)) return Fail(Shown(path), "error " + std::to_string(error.code) + ": " + error.text);
    ChannelTable table;
    std::string why;
    if (!ReadChannelTable(path, table, why)) return Fail(Shown(path), why);
    // Attributes are matched to channels by index below, so both readings of the file must agree
    // on the count.
    if (table.channels.size() != file.channels().size()) return Fail(Shown(path), "its channel table cannot be read");
    for (size_t i = 0; i < file.channels().size(); ++i) {
        const gbn::core::Channel& c = file.channels()[i];
        ChannelDescription d;
        d.name = gbnclient::GbkToUtf8(c.name.c_str());
        d.hostType = c.hostType;
        d.hits = c.hitsPerFid;
        d.channels = c.arrayWidth;
        // The cast reads the low 16 bits as signed, so a stored 65535 becomes -1.
        d.showWidth = static_cast<int16_t>(c.def.showWidth);
        d.showDecimals = static_cast<int16_t>(c.def.showDecimals);
        d.classCode = GbnClassCode(c.Class().c_str());
        d.attributes = table.channels[i].attributes;
        out.push_back(d);
    }
    return 0;
}

}  // namespace

int ReadDescriptions(const std::string& path, bool json, std::vector<ChannelDescription>& out) {
    out.clear();
    return json ? FromJson(path, out) : FromGbn(path, out);
}
