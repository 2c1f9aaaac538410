// Base services other than files: error and progress displays, GBK texts,
// blanks, type widths and line-number packing.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "host/qxbase.h"
#include "standin_host/standin.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace {

std::mutex g_errorLock;
int g_lastCode;
int g_errorCount;
std::string* g_lastText;  // made on first use, never freed: outlives every caller
QXHostErrorFn g_errorDisplay;
void* g_errorUser;

std::mutex g_progressLock;
QXHostProgress g_progress;
// Whether a display is set: the plug-ins report progress once a line, and
// with no display that costs no lock.
std::atomic<bool> g_progressShown{false};

const char* MessageOf(int code) {
    switch (code) {
    case QXERR_NEW_GDB_REFUSED: return "Creating a new GBN database is not supported";
    case QXERR_NO_MEMORY: return "Out of memory";
    case QXERR_DATA_CUT_SHORT: return "A data block cannot be read in full";
    case QXERR_NOT_GBN: return "Not a GBN file, or a record of an unexpected type";
    case QXERR_ATTRIBUTE_FIRST: return "A channel attribute comes before any channel definition";
    default: return nullptr;
    }
}

// Keeps and shows one error; the text is UTF-8 already.
void Show(int code, bool keepCode, const std::string& text) {
    QXHostErrorFn display;
    void* user;
    {
        std::lock_guard<std::mutex> hold(g_errorLock);
        if (keepCode) g_lastCode = code;
        ++g_errorCount;
        try {
            if (g_lastText == nullptr) g_lastText = new std::string();
            *g_lastText = text;
        } catch (const std::bad_alloc&) {
            if (g_lastText != nullptr) g_lastText->clear();
        }
        display = g_errorDisplay;
        user = g_errorUser;
    }
    // the kept text may change under another thread's error: the display
    // is given this call's own
    if (display != nullptr) display(code, text.c_str(), user);
}

void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

std::string QXHost_GbkToUtf8(const char* gbk) {
    std::string out;
    if (gbk == nullptr || gbk[0] == 0) return out;
    try {
#if defined(_WIN32)
        // one character at a time, so that a byte that starts none is marked
        // like the iconv path marks it
        const unsigned char* p = reinterpret_cast<const unsigned char*>(gbk);
        while (*p != 0) {
            const int n = IsDBCSLeadByteEx(936, *p) && p[1] != 0 ? 2 : 1;
            wchar_t w[2];
            const int wide = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), n, w, 2);
            char utf8[8];
            const int bytes = wide > 0 ? WideCharToMultiByte(CP_UTF8, 0, w, wide, utf8, sizeof utf8, nullptr, nullptr) : 0;
            if (bytes > 0) {
                out.append(utf8, static_cast<size_t>(bytes));
                p += n;
            } else {
                AppendReplacement(out);
                ++p;
            }
        }
#else
        iconv_t cd = iconv_open("UTF-8", "GBK");
        // closed on every way out, want of memory in an append included
        struct Closer {
            iconv_t cd;
            ~Closer() {
                if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
            }
        } closer{cd};
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            // without a GBK converter, ASCII still reads and the rest is marked
            for (const char* p = gbk; *p != 0; ++p) {
                if (static_cast<unsigned char>(*p) < 0x80) out += *p;
                else AppendReplacement(out);
            }
            return out;
        }
        char* in = const_cast<char*>(gbk);
        size_t inLeft = std::strlen(gbk);
        char chunk[256];
        while (inLeft > 0) {
            char* to = chunk;
            size_t toLeft = sizeof chunk;
            const size_t r = iconv(cd, &in, &inLeft, &to, &toLeft);
            out.append(chunk, static_cast<size_t>(to - chunk));
            if (r != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) continue;
            // a byte that starts no GBK character: mark it and go on after it
            AppendReplacement(out);
            ++in;
            --inLeft;
        }
#endif
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

void ReportError(int code) {
    std::string text;
    try {
        const char* message = MessageOf(code);
        if (message != nullptr) {
            text = message;
        } else {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "error %d", code);
            text = buffer;
        }
    } catch (const std::bad_alloc&) {
    }
    Show(code, true, text);
}

// A text alone leaves the last code as it was.
void ReportErrorString(const char* text) { Show(0, false, QXHost_GbkToUtf8(text)); }

int QXHost_LastErrorCode() {
    std::lock_guard<std::mutex> hold(g_errorLock);
    return g_lastCode;
}

const char* QXHost_LastErrorText() {
    std::lock_guard<std::mutex> hold(g_errorLock);
    return g_lastText == nullptr ? "" : g_lastText->c_str();
}

int QXHost_ErrorCount() {
    std::lock_guard<std::mutex> hold(g_errorLock);
    return g_errorCount;
}

void QXHost_ClearErrors() {
    std::lock_guard<std::mutex> hold(g_errorLock);
    g_lastCode = 0;
    g_errorCount = 0;
    if (g_lastText != nullptr) g_lastText->clear();
}

void QXHost_SetErrorDisplay(QXHostErrorFn show, void* user) {
    std::lock_guard<std::mutex> hold(g_errorLock);
    g_errorDisplay = show;
    g_errorUser = user;
}

void QXHost_SetProgressDisplay(const QXHostProgress* display) {
    std::lock_guard<std::mutex> hold(g_progressLock);
    if (display == nullptr) g_progress = QXHostProgress{};
    else g_progress = *display;
    g_progressShown.store(g_progress.init != nullptr || g_progress.set != nullptr || g_progress.end != nullptr,
                          std::memory_order_release);
}

namespace {
// The display as it is set now; an empty one, at no lock, when none is.
QXHostProgress CurrentProgress() {
    if (!g_progressShown.load(std::memory_order_acquire)) return QXHostProgress{};
    std::lock_guard<std::mutex> hold(g_progressLock);
    return g_progress;
}
}  // namespace

void IInitProgressBar(QXWND window, void* owner, int minimum, int maximum, const char* text) {
    const QXHostProgress p = CurrentProgress();
    if (p.init == nullptr) return;
    if (text == nullptr) {
        p.init(p.user, window, owner, minimum, maximum, nullptr);
        return;
    }
    const std::string caption = QXHost_GbkToUtf8(text);
    p.init(p.user, window, owner, minimum, maximum, caption.c_str());
}

void ISetProgressBar(QXWND window, void* owner, int position, int) {
    const QXHostProgress p = CurrentProgress();
    if (p.set != nullptr) p.set(p.user, window, owner, position);
}

void IEndProgressBar(QXWND window, void* owner) {
    const QXHostProgress p = CurrentProgress();
    if (p.end != nullptr) p.end(p.user, window, owner);
}

void DelAllBlank(char* text) {
    if (text == nullptr) return;
    char* to = text;
    for (const char* from = text; *from != 0; ++from)
        if (*from != ' ' && *from != '\t') *to++ = *from;
    *to = 0;
}

int GetQXDataTypeBytes(int type) {
    switch (type) {
    case HT_INT8: case HT_UINT8: return 1;
    case HT_INT16: case HT_UINT16: return 2;
    case HT_INT32: case HT_UINT32: return 4;
    case HT_INT64: case HT_UINT64: return 8;
    case HT_FLOAT32: return 4;
    case HT_FLOAT64: return 8;
    default: return 0;
    }
}

// The number in the low half, the type in the high half; the third part is
// not kept, since the plug-in always passes 0.
int64_t GetIntLineNo(int32_t number, int32_t type, int32_t) {
    const uint64_t packed = static_cast<uint64_t>(static_cast<uint32_t>(number)) |
                            static_cast<uint64_t>(static_cast<uint32_t>(type)) << 32;
    int64_t result;
    std::memcpy(&result, &packed, sizeof result);
    return result;
}

void SplitIntLineNo(uint32_t low, uint32_t high, int32_t* number, int32_t* type, int32_t* third) {
    if (number != nullptr) std::memcpy(number, &low, sizeof low);
    if (type != nullptr) std::memcpy(type, &high, sizeof high);
    if (third != nullptr) *third = 0;
}
