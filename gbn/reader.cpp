/*
 * Checks at compile time that the core's error and type codes equal the host's, then reports
 * failures to the host and fills fixed text fields. That equality is what lets ReportCoreError
 * hand over a code with no translation table. Both report functions give the code first and the
 * text after it.
 */
#include "gbn/reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gbn/core/format.h"

// The core speaks in the host's numbers without seeing its headers; what it
// reports and the types it is given pass through unchanged.
namespace {
// Both sides are taken as int, so constants declared in unrelated enums compare without casts.
constexpr bool Same(int core, int host) { return core == host; }
}  // namespace
static_assert(Same(gbn::core::ERR_NO_MEMORY, QXERR_NO_MEMORY), "the core's error codes are the host's");
static_assert(Same(gbn::core::ERR_DATA_CUT_SHORT, QXERR_DATA_CUT_SHORT), "the core's error codes are the host's");
static_assert(Same(gbn::core::ERR_NOT_GBN, QXERR_NOT_GBN), "the core's error codes are the host's");
static_assert(Same(gbn::core::ERR_ATTRIBUTE_FIRST, QXERR_ATTRIBUTE_FIRST), "the core's error codes are the host's");
static_assert(Same(gbn::core::HOST_INT8, HT_INT8), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_UINT8, HT_UINT8), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_INT16, HT_INT16), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_UINT16, HT_UINT16), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_INT32, HT_INT32), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_UINT32, HT_UINT32), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_INT64, HT_INT64), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_UINT64, HT_UINT64), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_FLOAT32, HT_FLOAT32), "the core's type codes are the host's");
static_assert(Same(gbn::core::HOST_FLOAT64, HT_FLOAT64), "the core's type codes are the host's");

void ReportCoreError(const gbn::core::Error& error) {
    // No assertion above ties this code to a host number, so a fixed text is reported in place of
    // its code and text.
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
    // A longer message is cut to 511 characters and still ends in a zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ReportErrorString(text);
}

void CopyText(char* dst, size_t size, const char* src) {
    // The size must be at least 1, or size - 1 wraps round. With size 8, a ten-character text
    // keeps 7 characters and one zero, and "AB" is followed by six zeros.
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, size - n);
}
