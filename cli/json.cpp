/*
 * Turns JSON text into a tree of JsonValue by recursive descent over one shared byte position.
 * ParseJson clears the result and runs a Parser. Value picks a branch from the first character,
 * and the object and array branches call Value again for what they hold, each leaving the position
 * just past what it read. A failure stores its reason and returns false up through the callers,
 * where Document adds the byte.
 */
#include "cli/json.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps a reference to the text, so the text must outlive the parser. The position is not reset,
// so one Parser serves one Document call.
class Parser {
public:
    explicit Parser(const std::string& text) : m_text(text) {}

    bool Document(JsonValue& out, std::string& why) {
        // The comma operator skips white space before the end test, so trailing blanks pass. '{}
        // x' stops at offset 3 and is reported as unexpected text at byte 4, as bytes are counted
        // from 1.
        if (!Value(out, 0) || (Skip(), m_at != m_text.size())) {
            why = (m_why.empty() ? std::string("unexpected text") : m_why) + " at byte " + std::to_string(m_at + 1);
            return false;
        }
        return true;
    }

private:
    // strchr also finds the zero that ends its list, so a zero byte in the text is excluded by
    // hand; otherwise it would pass as white space.
    void Skip() {
        while (m_at < m_text.size() && std::strchr(" \t\r\n", m_text[m_at]) != nullptr && m_text[m_at] != 0) ++m_at;
    }
    // Returns false so that a caller can store the reason and give up in one statement.
    bool Fail(const char* why) { return m_why = why, false; }
    bool Literal(const char* word) {
        const size_t n = std::strlen(word);
        if (m_text.compare(m_at, n, word) != 0) return Fail("not a JSON value");
        m_at += n;
        return true;
    }

    // The outermost value has depth 0 and each container adds one, so 65 levels pass and the 66th
    // fails. This bounds the recursion and with it the stack.
    bool Value(JsonValue& out, int depth) {
        // nesting as deep as this is no schema
        if (depth > 64) return Fail("nested too deeply");
        Skip();
        if (m_at >= m_text.size()) return Fail("the text ends where a value is due");
        const char c = m_text[m_at];
        if (c == '{') return ObjectValue(out, depth);
        if (c == '[') return ArrayValue(out, depth);
        if (c == '"') return out.kind = JsonValue::String, StringValue(out.text);
        if (c == 't') return out.kind = JsonValue::Bool, out.boolean = true, Literal("true");
        if (c == 'f') return out.kind = JsonValue::Bool, out.boolean = false, Literal("false");
        if (c == 'n') return out.kind = JsonValue::Null, Literal("null");
        const char* start = m_text.c_str() + m_at;
        char* end = nullptr;
        out.kind = JsonValue::Number;
        // The text from c_str() ends in a zero, which stops strtod at the end of the input. The
        // distance it moved is the length of the number.
        out.number = std::strtod(start, &end);
        if (end == start) return Fail("not a JSON value");
        m_at += static_cast<size_t>(end - start);
        return true;
    }

    bool ObjectValue(JsonValue& out, int depth) {
        out.kind = JsonValue::Object;
        ++m_at;
        Skip();
        // The empty object is settled before the loop, because the loop demands a name each time
        // round; that is also why {"a":1,} is refused.
        if (m_at < m_text.size() && m_text[m_at] == '}') return ++m_at, true;
        for (;;) {
            Skip();
            std::string key;
            if (m_at >= m_text.size() || m_text[m_at] != '"') return Fail("a member's name is due");
            if (!StringValue(key)) return false;
            Skip();
            if (m_at >= m_text.size() || m_text[m_at] != ':') return Fail("':' is due");
            ++m_at;
            if (!Value(out.members[key], depth + 1)) return false;
            Skip();
            if (m_at < m_text.size() && m_text[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_text.size() && m_text[m_at] == '}') return ++m_at, true;
            return Fail("',' or '}' is due");
        }
    }

    bool ArrayValue(JsonValue& out, int depth) {
        out.kind = JsonValue::Array;
        ++m_at;
        Skip();
        if (m_at < m_text.size() && m_text[m_at] == ']') return ++m_at, true;
        for (;;) {
            // The element is added first and parsed in place. The reference stays valid, since
            // nested calls grow the element's own items and not this vector.
            out.items.emplace_back();
            if (!Value(out.items.back(), depth + 1)) return false;
            Skip();
            if (m_at < m_text.size() && m_text[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_text.size() && m_text[m_at] == ']') return ++m_at, true;
            return Fail("',' or ']' is due");
        }
    }

    // The lead byte tells the length and each further byte carries six bits: 0xE9 becomes 0xC3
    // (0xC0 | 3) and 0xA9 (0x80 | 0x29).
    static void PutUtf8(std::string& out, unsigned long c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    bool Hex4(unsigned long& v) {
        if (m_at + 4 > m_text.size()) return Fail("a \\u escape is cut short");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_at++];
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return Fail("a \\u escape holds a character that is not hexadecimal");
            v = v * 16 + static_cast<unsigned long>(d);
        }
        return true;
    }

    bool StringValue(std::string& out) {
        ++m_at;
        for (;;) {
            if (m_at >= m_text.size()) return Fail("a string is not closed");
            const char c = m_text[m_at++];
            if (c == '"') return true;
            // Bytes other than the quote and the backslash are copied unchanged, so UTF-8 in the
            // input arrives as it was.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size()) return Fail("a string is not closed");
            const char e = m_text[m_at++];
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned long v;
                if (!Hex4(v)) return false;
                if (v >= 0xD800 && v < 0xDC00 && m_text.compare(m_at, 2, "\\u") == 0) {
                    m_at += 2;
                    unsigned long low;
                    if (!Hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return Fail("a surrogate pair is broken");
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                }
                PutUtf8(out, v);
                break;
            }
            default: return Fail("an unknown escape in a string");
            }
        }
    }

    const std::string& m_text;
    size_t m_at = 0;
    std::string m_why;
};

}  // namespace

// The shared Null lets lookups be chained, as in v["a"]["b"], with no test in between. A found
// member is returned by reference and lives no longer than this value.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    static const JsonValue missing;
    auto it = members.find(key);
    return kind != Object || it == members.end() ? missing : it->second;
}

bool ParseJson(const std::string& text, JsonValue& out, std::string& why) {
    // Clears what an earlier parse left in out. After a failure out may hold the part read so far.
    out = JsonValue();
    return Parser(text).Document(out, why);
}
