// The channel classes: the names GBN files carry in their CLASS attribute
// and the host's 16-bit class codes.
#pragma once

#include <cstdint>

struct _ChannelClass {
    char Name[32];
    int16_t Code;
};

enum : int { GBN_CLASS_COUNT = 24 };
extern const _ChannelClass ChannelClassTable[GBN_CLASS_COUNT];

// Code of a class name: the name is upper-cased first and then compared
// exactly, so "Unknown" never matches and a name with blanks inside finds
// nothing. 0 when no row matches.
int16_t GbnClassCode(const char* name);

// Name of a positive class code, or null for 0, negative or unknown codes.
const char* GbnClassName(int code);
