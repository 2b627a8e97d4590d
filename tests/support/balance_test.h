// A fixture for tests of whole conversions: after each test the fault hooks
// are off, and the platform's live blocks and heap records are back where
// they were (so no stream is left open and no row buffer held).
#pragma once

#include <gtest/gtest.h>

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
        EXPECT_EQ(PlatformLiveBlocks(), startBlocks) << where;
        EXPECT_EQ(PlatformLiveRecords(), startRecords) << where;
    }
    size_t startBlocks = 0, startRecords = 0;
};
