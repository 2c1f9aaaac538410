// What the plug-in uses of the host's column store: one column per field,
// reached by its index.
#pragma once

#include "host/host_api.h"

class HOST_API CxString {
public:
    // Storage of one column; null when the column cannot be mapped.
    void* GetColumnPointer(int column);

protected:
    // Stores are made and ended by the host alone.
    CxString() = default;
    ~CxString() = default;
    CxString(const CxString&) = delete;
    CxString& operator=(const CxString&) = delete;
};
