// Collects what the host's error services show while a client call runs.
// Internal to the client library.
#pragma once

#include <vector>

#include "client/errors.h"

namespace gbnclient {

// While one lives, the host's messages on this thread go to it; what is not
// taken by the time it goes becomes a stray message. Captures nest: the
// innermost collects.
class HostCapture {
public:
    HostCapture();
    ~HostCapture();
    HostCapture(const HostCapture&) = delete;
    HostCapture& operator=(const HostCapture&) = delete;

    std::vector<HostMessage> Take();
    // The error of a failed call: what the host said, or `fallback`.
    Error Fail(const std::string& fallback);

private:
    std::vector<HostMessage> m_messages;
    HostCapture* m_outer;
    friend void CollectMessage(int code, const char* text, void* user);
};

}  // namespace gbnclient
