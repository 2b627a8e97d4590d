// A per-test temporary folder, the platform's fault hooks reset around each
// test, and a check that every block and record a test made was released.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "stream/dos.h"
#include "stream/stream.h"

using namespace qtx;

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A path inside this test's folder.
    std::string Path(const std::string& name) const;
    // Writes (or reads) a whole file directly, not through a stream.
    void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) const;
    std::vector<uint8_t> ReadFile(const std::string& path) const;

    std::filesystem::path dir;
    StreamContext streams{}; // the values the test's streams share
    size_t startBlocks = 0;
    size_t startRecords = 0;
};

// bytes[i] = pattern byte of i, so that any misplaced byte shows.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 0);
