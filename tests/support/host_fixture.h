// A test that starts from the host's plain settings and ends with no data
// file left registered and no file left open.
#pragma once

#include <gtest/gtest.h>

#include "standin_host/standin.h"
#include "support/gbn_builder.h"

namespace gbntest {

class CleanHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXHost_ClearErrors();
        QXHost_SetFieldTemplates(nullptr, 0);
        QXHost_SetExtraFieldCount(0);
        registered = QXHost_RegisteredCount();
        openFiles = QXHost_OpenFileCount();
    }
    void TearDown() override {
        QXHost_SetFieldTemplates(nullptr, 0);
        QXHost_SetExtraFieldCount(0);
        EXPECT_EQ(QXHost_RegisteredCount(), registered);
        EXPECT_EQ(QXHost_OpenFileCount(), openFiles);
    }
    TempDir dir;
    int registered = 0;
    int openFiles = 0;
};

}  // namespace gbntest
