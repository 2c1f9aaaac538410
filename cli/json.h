// A small JSON reader, enough for what `gbn info --json` prints.
#pragma once

#include <map>
#include <string>
#include <vector>

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // String, UTF-8
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    // A member, or a Null value when there is none.
    const JsonValue& operator[](const std::string& key) const;
    bool Has(const std::string& key) const { return kind == Object && members.count(key) != 0; }
};

// Parses the whole of `text`; false with `why` (and the byte) when it is not JSON.
bool ParseJson(const std::string& text, JsonValue& out, std::string& why);
