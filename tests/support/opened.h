// A GBN file opened through the entry point, closed when it goes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "entry/entry_points.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"

namespace gbntest {

struct Opened {
    explicit Opened(const std::string& path) { ok = OpenGDB(&handle, path.c_str(), 0) == 1; }
    ~Opened() {
        if (handle != nullptr) {
            EXPECT_TRUE(CloseGDB(&handle));
        }
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    CGBNFile* file() const { return static_cast<CGBNFile*>(GetCurrentKDX(handle)); }
    void* handle = nullptr;
    bool ok = false;
};

}  // namespace gbntest
