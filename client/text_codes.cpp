/*
 * Converts between the host's GBK and the client's UTF-8, copying pure ASCII unchanged because its
 * bytes are the same in both. GbkToUtf8 leaves other text to the host's converter, while Utf8ToGbk
 * uses the system's and writes gbk only on success.
 */
#include "client/text_codes.h"

#include <vector>

#include "standin_host/standin.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace gbnclient {

namespace {
bool Ascii(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p >= 0x80) return false;
    return true;
}
}  // namespace

std::string GbkToUtf8(const char* gbk) {
    if (gbk == nullptr) return std::string();
    if (Ascii(gbk)) return gbk;
    return QXHost_GbkToUtf8(gbk);
}

bool Utf8ToGbk(const std::string& utf8, std::string& gbk) {
    // Ascii stops at the first zero byte, so an embedded one would hide whatever follows it from
    // that test.
    if (utf8.find('\0') != std::string::npos) return false;
    if (Ascii(utf8.c_str())) {
        gbk = utf8;
        return true;
    }
#if defined(_WIN32)
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
    if (wide <= 0) return false;
    std::vector<wchar_t> w(static_cast<size_t>(wide));
    // The sizing pass above has already rejected malformed UTF-8, so this one needs no error flag.
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), wide);
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(936, 0, w.data(), wide, nullptr, 0, nullptr, &lossy);
    if (n <= 0 || lossy) return false;
    std::vector<char> out(static_cast<size_t>(n));
    WideCharToMultiByte(936, 0, w.data(), wide, out.data(), n, nullptr, nullptr);
    gbk.assign(out.data(), out.size());
    return true;
#else
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> in(utf8.begin(), utf8.end());
    // GBK takes at most two bytes a character, so the output cannot run out: a three-byte UTF-8
    // character needs 2 bytes and gets 6 here, plus the spare 4.
    std::vector<char> out(utf8.size() * 2 + 4);
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || srcLeft != 0) return false;
    gbk.assign(out.data(), static_cast<size_t>(dst - out.data()));
    return true;
#endif
}

}  // namespace gbnclient
