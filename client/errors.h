// Errors as values. Every client call that can fail returns an Error; an
// empty one (ok()) means success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gbnclient {

// One message the host showed: its code (0 for a text alone) and the text.
struct HostMessage {
    int code = 0;
    std::string text;  // UTF-8
};

// Where in the file a fault lies, as far as the host's message says; -1
// where it says nothing.
struct Where {
    int64_t byte = -1;   // byte position in the file
    int64_t line = -1;   // line number
    int64_t channel = -1;  // 0-based channel of the file
    bool known() const { return byte >= 0 || line >= 0 || channel >= 0; }
};

enum class ErrorKind {
    None,
    Load,          // the plug-in file cannot be loaded
    MissingEntry,  // the library lacks an entry point of the plug-in
    NotFound,      // no such file, field, line or view
    Argument,      // a request the client refuses before calling the host
    Host,          // the plug-in or the host failed the call
    System,        // the operating system failed (rename, temporary file)
};

struct Error {
    ErrorKind kind = ErrorKind::None;
    int code = 0;       // the host's numeric code; 0 when it gave none
    std::string text;   // UTF-8: the host's messages joined, or the client's own
    Where where;
    std::vector<HostMessage> messages;  // every message of the host during the call

    bool ok() const { return kind == ErrorKind::None; }
    // true when there is an error, so that `if (Error e = f())` reads right
    explicit operator bool() const { return !ok(); }

    static Error Make(ErrorKind kind, std::string text);
    // From what the host showed; `fallback` when it showed nothing.
    static Error FromHost(std::vector<HostMessage> messages, const std::string& fallback);
};

// Messages the host showed during client calls that succeeded: a front end
// may show them. Taking them empties the list. The client holds the host's
// error display while its calls run and leaves none set after them.
std::vector<HostMessage> TakeStrayMessages();

// Where a message places its fault: "byte N", "line N", "channel N".
Where ParseWhere(const std::string& text);

}  // namespace gbnclient
