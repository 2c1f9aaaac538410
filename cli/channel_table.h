// A GBN file's channel table as stored: each definition with every one of
// its attribute records, the ones no reader knows among them, so that what
// a file says of its channels can be carried into another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gbn/core/codec.h"

struct StoredChannel {
    gbn::core::ChannelDef def{};
    std::vector<gbn::core::Attribute> attributes;  // in the file's order
};

struct ChannelTable {
    std::vector<StoredChannel> channels;
    int64_t start = 0;  // byte of the first definition
    int64_t end = 0;    // byte of the first line header (or the end record)
};

// Reads the text header and the channel table of `path`; false with `why`.
bool ReadChannelTable(const std::string& path, ChannelTable& out, std::string& why);

// An attribute record of `keyword` and `value` (cut to their fields).
gbn::core::Attribute MakeAttribute(const std::string& keyword, const std::string& value);

// Gives channel i of the GBN file at `path` the records `wanted[i]` in
// place of its own (a null entry keeps them), every other byte as it was.
// The file is rewritten through a new temporary beside it, and only when a
// channel's records change. False with `why`.
bool ReplaceAttributes(const std::string& path, const std::vector<const std::vector<gbn::core::Attribute>*>& wanted,
                       std::string& why);
