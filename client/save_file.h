// A file written under a name of its own beside its destination, which it
// replaces only once whole. Internal.
#pragma once

#include <string>

#if !defined(_WIN32)
#include <signal.h>
#endif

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

// Holds the signals that remove temporaries on this thread while a file is
// made and listed (or made and unlinked), so that none comes in between.
// Windows runs those handlers on a thread of their own: nothing to hold.
class CleanUpSignalsHeld {
public:
#if defined(_WIN32)
    CleanUpSignalsHeld() {}
#else
    CleanUpSignalsHeld();
    ~CleanUpSignalsHeld();
#endif
    CleanUpSignalsHeld(const CleanUpSignalsHeld&) = delete;
    CleanUpSignalsHeld& operator=(const CleanUpSignalsHeld&) = delete;

#if !defined(_WIN32)
private:
    sigset_t m_before;
#endif
};

}  // namespace gbnclient
