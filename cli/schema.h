// What a file says of its channels, taken to describe another's: from the
// JSON that `gbn info --json` prints (--schema) or from a GBN file itself
// (--like). Each channel's type, samples per fid, values per sample,
// display format and attribute records, made in this one place.
#pragma once

#include <string>
#include <vector>

#include "gbn/core/codec.h"

struct ChannelDescription {
    std::string name;  // UTF-8
    int hostType = 18;
    int hits = 1;
    int channels = 1;  // values per sample
    int showWidth = -1, showDecimals = -1;
    int classCode = 0;
    std::vector<gbn::core::Attribute> attributes;  // the records to write, as the host keeps them
};

// The channels `path` describes, as JSON of `info --json` when `json`, else
// as a GBN file. Errors are printed; the exit status.
int ReadDescriptions(const std::string& path, bool json, std::vector<ChannelDescription>& out);
