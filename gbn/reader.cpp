#include "gbn/reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gbn/core/format.h"

void ReportCoreError(const gbn::core::Error& error) {
    if (error.code == gbn::core::ERR_ARGUMENT) {
        // the plug-in asked for more than a column holds
        ReportErrorString(GBN_TEXT_NO_COLUMN);
        return;
    }
    ReportError(error.code);
    if (error.text[0] != 0) ReportErrorString(error.text);
}

void ReportFault(int code, const char* format, ...) {
    ReportError(code);
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ReportErrorString(text);
}

void CopyText(char* dst, size_t size, const char* src) {
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}
