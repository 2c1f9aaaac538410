/*
 * Two linear searches over one constant table turn a class name into its 16-bit code and a code
 * back into its name.
 */
#include "gbn/core/class_table.h"

#include <cstring>

const _ChannelClass ChannelClassTable[GBN_CLASS_COUNT] = {
    {"Unknown", 0x00}, {"TIME", 0x10}, {"CS", 0x20},   {"ECS", 0x21},  {"GCS", 0x22},  {"PCS", 0x23},
    {"ALT", 0x30},     {"RH", 0x40},   {"MF", 0x50},   {"MTF", 0x51},  {"MDT", 0x52},  {"MGF", 0x53},
    {"GA", 0x60},      {"GDA", 0x61},  {"GGA", 0x62},  {"EM", 0x70},   {"HEM", 0x71},  {"TEM", 0x72},
    {"GR", 0x80},      {"GRTC", 0x81}, {"GRKC", 0x82}, {"GRUC", 0x83}, {"GRTH", 0x84}, {"GRDC", 0x8F},
};

int16_t GbnClassCode(const char* name) {
    char upper[sizeof ChannelClassTable[0].Name];
    size_t n = 0;
    // The buffer is as large as a row's name field, 32 bytes, so 31 characters fit beside the
    // closing zero.
    for (; name[n] != 0; ++n) {
        // longer than any row name: nothing can match
        if (n + 1 >= sizeof upper) return 0;
        const char c = name[n];
        upper[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    upper[n] = 0;
    for (const _ChannelClass& row : ChannelClassTable)
        if (std::strcmp(row.Name, upper) == 0) return row.Code;
    return 0;
}

const char* GbnClassName(int code) {
    // Code 0 has to stop here, because the "Unknown" row carries it and the search would return
    // that name.
    if (code <= 0) return nullptr;
    for (const _ChannelClass& row : ChannelClassTable)
        if (row.Code == code) return row.Name;
    return nullptr;
}
