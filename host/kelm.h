// What the plug-in uses of the host's column store: one column per field,
// reached by its index.
#pragma once

#include <cstdint>

#include "host/host_api.h"

class HOST_API CxString {
public:
    // Storage of one column; null when the column cannot be mapped.
    void* GetColumnPointer(int column);

    // Kept only until bench/ reads the store through the stand-in's own
    // header; nothing of the plug-in calls them.
    int GetColumnCount() const;
    int64_t GetColumnBytes(int column) const;

protected:
    // Stores are made and ended by the host alone.
    CxString() = default;
    ~CxString() = default;
    CxString(const CxString&) = delete;
    CxString& operator=(const CxString&) = delete;
};
