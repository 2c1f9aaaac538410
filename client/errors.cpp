#include "client/errors.h"

#include <cctype>
#include <mutex>
#include <new>
#include <utility>

#include "client/capture.h"
#include "standin_host/standin.h"

namespace gbnclient {

namespace {

std::mutex g_strayLock;
std::vector<HostMessage> g_stray;
thread_local HostCapture* t_capture = nullptr;
std::mutex g_displayLock;
int g_callsRunning = 0;

void Stray(std::vector<HostMessage>&& messages) {
    if (messages.empty()) return;
    std::lock_guard<std::mutex> hold(g_strayLock);
    try {
        for (HostMessage& m : messages) g_stray.push_back(std::move(m));
    } catch (const std::bad_alloc&) {
        // a message that cannot be kept is lost, not the caller's call
    }
}

// The number after the first "WORD " that is followed by digits.
int64_t NumberAfter(const std::string& text, const char* word) {
    const std::string key = std::string(word) + " ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // a whole word only: "byte" is not the end of "kilobyte"
        if (at > 0 && std::isalpha(static_cast<unsigned char>(text[at - 1]))) continue;
        size_t i = at + key.size();
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) continue;
        int64_t v = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (v > (INT64_MAX - 9) / 10) return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    }
    return -1;
}

}  // namespace

void CollectMessage(int code, const char* text, void*) {
    // called from inside the host: nothing may be thrown back into it
    try {
        HostMessage m;
        m.code = code;
        m.text = text ? text : "";
        if (t_capture != nullptr) t_capture->m_messages.push_back(std::move(m));
        else Stray({std::move(m)});
    } catch (...) {
    }
}

HostCapture::HostCapture() : m_outer(t_capture) {
    // the client holds the host's error display while any of its calls runs,
    // on any thread; each message goes to the capture of its own thread
    if (m_outer == nullptr) {
        std::lock_guard<std::mutex> hold(g_displayLock);
        if (g_callsRunning++ == 0) QXHost_SetErrorDisplay(&CollectMessage, nullptr);
    }
    t_capture = this;
}

HostCapture::~HostCapture() {
    t_capture = m_outer;
    if (m_outer == nullptr) {
        std::lock_guard<std::mutex> hold(g_displayLock);
        if (--g_callsRunning == 0) QXHost_SetErrorDisplay(nullptr, nullptr);
    }
    Stray(std::move(m_messages));
}

std::vector<HostMessage> HostCapture::Take() {
    std::vector<HostMessage> taken;
    taken.swap(m_messages);
    return taken;
}

Error HostCapture::Fail(const std::string& fallback) { return Error::FromHost(Take(), fallback); }

Error Error::Make(ErrorKind kind, std::string text) {
    Error e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

Error Error::FromHost(std::vector<HostMessage> messages, const std::string& fallback) {
    Error e;
    e.kind = ErrorKind::Host;
    for (const HostMessage& m : messages) {
        if (e.code == 0) e.code = m.code;
        if (!m.text.empty()) e.text += (e.text.empty() ? "" : ": ") + m.text;
        const Where w = ParseWhere(m.text);
        if (e.where.byte < 0) e.where.byte = w.byte;
        if (e.where.line < 0) e.where.line = w.line;
        if (e.where.channel < 0) e.where.channel = w.channel;
    }
    if (e.text.empty()) e.text = fallback;
    e.messages = std::move(messages);
    return e;
}

std::vector<HostMessage> TakeStrayMessages() {
    std::lock_guard<std::mutex> hold(g_strayLock);
    std::vector<HostMessage> taken;
    taken.swap(g_stray);
    return taken;
}

Where ParseWhere(const std::string& text) {
    Where w;
    w.byte = NumberAfter(text, "byte");
    w.line = NumberAfter(text, "line");
    w.channel = NumberAfter(text, "channel");
    return w;
}

}  // namespace gbnclient
