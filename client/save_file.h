// A file written under a name of its own beside its destination, which it
// replaces only once whole. Internal.
#pragma once

#include <string>

#include "client/errors.h"

namespace gbnclient {

// Creates a new empty file beside `output`, under a name no other file has.
Error ReserveBeside(const std::string& output, std::string& reserved);
// Moves `reserved` over `output`; on failure `reserved` is removed.
Error ReplaceWith(const std::string& reserved, const std::string& output);
void RemoveQuietly(const std::string& path);

}  // namespace gbnclient
