// Spelling for the stand-in host's functions that its files share with
// each other and with no program.
#pragma once

#if defined(__GNUC__) && !defined(_WIN32)
#define STANDIN_INTERNAL __attribute__((visibility("hidden")))
#else
#define STANDIN_INTERNAL
#endif
