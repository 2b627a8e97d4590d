// A fixture for tests of whole conversions: after each test no stream is
// open, no row buffer is held, the fault hooks are off, and the platform's
// live blocks and heap records are back where they were.
#pragma once

#include <gtest/gtest.h>

#include "conversion_state.h"
#include "platform/platform.h"

using namespace qtx;

class BalanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        PlatformResetFaults();
        startBlocks = PlatformLiveBlocks();
        startRecords = PlatformLiveRecords();
    }
    void TearDown() override {
        PlatformResetFaults();
        ExpectBalanced();
    }
    void ExpectBalanced(const std::string& where = "") const {
        EXPECT_EQ(conversionState.inputStream, nullptr) << where;
        EXPECT_EQ(conversionState.outputStream, nullptr) << where;
        EXPECT_EQ(conversionState.rowBuffer, nullptr) << where;
        EXPECT_EQ(PlatformLiveBlocks(), startBlocks) << where;
        EXPECT_EQ(PlatformLiveRecords(), startRecords) << where;
    }
    size_t startBlocks = 0, startRecords = 0;
};
