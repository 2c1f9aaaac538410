// The table of malformed files the reader must refuse, with their codes.
#pragma once

#include <string>
#include <vector>

#include "support/gbn_builder.h"

namespace gbntest {

struct MalformedFile {
    const char* what;
    Bytes bytes;
    int code;  // the host's error code the open refuses it with
};

std::vector<MalformedFile> MalformedFiles();

}  // namespace gbntest
