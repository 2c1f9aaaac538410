/*
 * Prints errors and warnings on standard error and draws a one-line percentage display there. The
 * host's displays and the program's own Progress objects end in the same three functions, which
 * share the single g_bar. Opening resets that state, drawing rewrites the line in place, and
 * closing wipes it. Nothing is drawn unless standard error is a terminal.
 */
#include "cli/report.h"

#include <cstdio>
#include <cstring>

#include "client/progress.h"

#if defined(_WIN32)
#include <io.h>
#define GBN_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define GBN_ISATTY(f) isatty(fileno(f))
#endif

namespace {

void ShowMessage(const std::string& file, const gbnclient::HostMessage& m) {
    // Code 0 marks a message that is text alone, so no number is printed.
    if (m.code != 0)
        std::fprintf(stderr, "gbn: %s: error %d: %s\n", file.c_str(), m.code, m.text.c_str());
    else
        std::fprintf(stderr, "gbn: %s: error: %s\n", file.c_str(), m.text.c_str());
    std::fflush(stderr);
}

// One display at a time is all a command-line run ever has.
struct Bar {
    std::string caption;
    int64_t maximum = 0;
    // -1 means nothing is drawn yet: the first Draw then differs from any real percentage, and
    // CloseBar knows there is nothing to wipe.
    int percent = -1;
    size_t drawn = 0;
};
Bar g_bar;

void Draw(int64_t position) {
    // Without a positive maximum there is no percentage, and the division below would fail on
    // zero. Otherwise the position is held to 0..maximum: 50 of 200 shows 25%.
    if (g_bar.maximum <= 0) return;
    if (position < 0) position = 0;
    if (position > g_bar.maximum) position = g_bar.maximum;
    const int percent = static_cast<int>(position * 100 / g_bar.maximum);
    // redrawing only on a new percentage keeps a slow terminal out of the way
    if (percent == g_bar.percent) return;
    g_bar.percent = percent;
    char line[512];
    const int n = std::snprintf(line, sizeof line, "\r%s %3d%%", g_bar.caption.c_str(), percent);
    // The carriage return is counted by snprintf but takes no column. "working" at 0% returns 13,
    // so 12 columns are wiped later.
    if (n > 0) g_bar.drawn = static_cast<size_t>(n) - 1;
    std::fputs(line, stderr);
    std::fflush(stderr);
}

void OpenBar(const char* caption, int64_t maximum) {
    // A fresh Bar has percent -1, so the Draw(0) below shows 0% at once even if the last display
    // also stood there.
    g_bar = Bar();
    g_bar.caption = (caption && caption[0]) ? caption : "working";
    g_bar.maximum = maximum;
    Draw(0);
}

void CloseBar() {
    if (g_bar.percent >= 0) {
        // wipe the line, so that what follows starts clean
        std::fputc('\r', stderr);
        for (size_t i = 0; i < g_bar.drawn; ++i) std::fputc(' ', stderr);
        std::fputc('\r', stderr);
        std::fflush(stderr);
    }
    g_bar = Bar();
}

// Passes the client library's display calls on to the shared bar.
struct HostBar : gbnclient::ProgressDisplay {
    void Open(const std::string& caption, int64_t maximum) override { OpenBar(caption.c_str(), maximum); }
    void Move(int64_t position) override { Draw(position); }
    void Close() override { CloseBar(); }
};

bool Interactive() { return GBN_ISATTY(stderr) != 0; }

}  // namespace

void InstallProgressDisplay() {
    if (Interactive()) {
        // Static because the client library is given its address and uses it after this function
        // has returned.
        static HostBar bar;
        gbnclient::SetProgressDisplay(&bar);
    }
}

int Fail(const std::string& file, const std::string& text) {
    std::fprintf(stderr, "gbn: %s: %s\n", file.c_str(), text.c_str());
    return 1;
}

int Fail(const std::string& file, const gbnclient::Error& error) {
    // The client's own text is used only when the host left no messages; otherwise each message
    // gets its own line.
    if (error.messages.empty()) return Fail(file, error.text);
    for (const gbnclient::HostMessage& m : error.messages) ShowMessage(file, m);
    return 1;
}

void ShowStrayMessages(const std::string& file) {
    for (const gbnclient::HostMessage& m : gbnclient::TakeStrayMessages()) ShowMessage(file, m);
}

int UsageError(const std::string& text) {
    std::fprintf(stderr, "gbn: %s\nTry 'gbn --help'.\n", text.c_str());
    return 2;
}

void Warn(const std::string& file, const std::string& text) {
    std::fprintf(stderr, "gbn: %s: warning: %s\n", file.c_str(), text.c_str());
}

// The terminal test is made once and kept in m_open, so Set and the destructor agree with what was
// opened. A bar opened here takes the place of the one in g_bar.
Progress::Progress(const char* caption, int64_t maximum) : m_maximum(maximum), m_open(Interactive()) {
    if (m_open) OpenBar(caption, maximum);
}
Progress::~Progress() {
    if (m_open) CloseBar();
}
void Progress::Set(int64_t position) {
    if (m_open) Draw(position);
}
