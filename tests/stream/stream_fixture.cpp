/*
 * Gives each stream test its own folder and checks that it releases what it took: SetUp records
 * the platform's live counts and TearDown compares them, so a test must close its streams before
 * it ends. The file helpers bypass the streams, which makes them an independent check on stored
 * bytes.
 */
#include "stream_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

void StreamTest::SetUp() {
    PlatformResetFaults();
    // mkdtemp replaces the X's in place, hence the mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qtx-stream-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    startBlocks = PlatformLiveBlocks();
    startRecords = PlatformLiveRecords();
}

void StreamTest::TearDown() {
    PlatformResetFaults();
    EXPECT_EQ(PlatformLiveBlocks(), startBlocks) << "a global block was not released";
    EXPECT_EQ(PlatformLiveRecords(), startRecords) << "a heap record was not released";
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string StreamTest::Path(const std::string& name) const { return (dir / name).string(); }

void StreamTest::WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::vector<uint8_t> StreamTest::ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // i / 251 shifts the 256-byte cycle: with seed 0, bytes 0 and 256 are 0 and 1.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    return bytes;
}
