// The host keeps texts in GBK; this side of the client speaks UTF-8.
#pragma once

#include <string>

namespace gbnclient {

// Bytes that are not GBK become U+FFFD.
std::string GbkToUtf8(const char* gbk);
// False when the text is not UTF-8 or holds a character GBK lacks.
bool Utf8ToGbk(const std::string& utf8, std::string& gbk);

}  // namespace gbnclient
