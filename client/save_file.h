// A file written under a name of its own beside its destination, which it
// replaces only once whole. Internal.
#pragma once

#include <string>

#include "client/errors.h"

namespace gbnclient {

// Creates a new empty file beside `output`, under a name no other file has.
// It stays on the list of temporaries until ReplaceWith or RemoveQuietly.
Error ReserveBeside(const std::string& output, std::string& reserved);
// Moves `reserved` over `output`; on failure `reserved` is removed.
Error ReplaceWith(const std::string& reserved, const std::string& output);
void RemoveQuietly(const std::string& path);

// The temporaries not yet published or removed. A program that dies by a
// signal calls RemoveTemporaries from its handler: it only unlinks, so it
// is safe there. A path longer than the list holds is not tracked.
void ForgetTemporary(const std::string& path);
void RemoveTemporaries();

}  // namespace gbnclient
