// Replays every input in inputs.txt: each once broke the library or its
// checks. Converted from a file and from memory, to a file and to memory, it
// must give the code listed, the same bytes every way, release everything,
// and, on success, a GIF that holds exactly the bitmap's pixels. The stream
// scripts in streams/ run through the stream fuzz target's harness, which
// aborts on any difference from its model.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "balance_test.h"
#include "fuzz_oracle.h"
#include "gif_decode.h"
#include "host_helpers.h"

namespace {

struct Regression {
    std::string file;
    int code = 0;
    std::string what;
};

std::vector<Regression> ReadManifest() {
    std::vector<Regression> list;
    std::ifstream in(std::string(QTX_REGRESSIONS_DIR) + "/inputs.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Regression r;
        fields >> r.file >> r.code;
        std::getline(fields >> std::ws, r.what);
        list.push_back(r);
    }
    return list;
}

void PrintTo(const Regression& r, std::ostream* os) { *os << r.file << " (" << r.what << ")"; }

class Replay : public BalanceTest, public ::testing::WithParamInterface<Regression> {};

TEST_P(Replay, ConvertsAsRecorded) {
    const Regression& r = GetParam();
    const std::vector<uint8_t> bmp = ReadFileBytes(std::string(QTX_REGRESSIONS_DIR) + "/inputs/" + r.file);
    ASSERT_FALSE(bmp.empty()) << r.file;
    const ConversionResult files = ConvertBytes(bmp, Medium::File, Medium::File, nullptr, "replay");
    EXPECT_EQ(files.code, r.code);
    EXPECT_TRUE(IsResultCode(files.code)) << files.code;
    if (files.code == 0) {
        EXPECT_EQ(CheckGif(bmp.data(), bmp.size(), files.gif), "");
    }
    for (Medium in : {Medium::File, Medium::Memory}) {
        for (Medium out : {Medium::File, Medium::Memory}) {
            const ConversionResult other = ConvertBytes(bmp, in, out, nullptr, "replay");
            EXPECT_EQ(other.code, files.code) << int(in) << " to " << int(out);
            if (files.code == 0) {
                EXPECT_EQ(other.gif, files.gif) << int(in) << " to " << int(out);
            }
            ExpectBalanced(r.file);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Replay, ::testing::ValuesIn(ReadManifest()), [](const auto& info) {
    std::string name;
    for (char c : info.param.file) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

#ifdef QTX_REPLAY_STREAM_SCRIPTS
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

std::vector<std::string> StreamScripts() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QTX_REGRESSIONS_DIR) + "/streams"))
        names.push_back(entry.path().filename().string());
    return names;
}

class StreamScript : public BalanceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StreamScript, AgreesWithTheModel) {
    const std::vector<uint8_t> script = ReadFileBytes(std::string(QTX_REGRESSIONS_DIR) + "/streams/" + GetParam());
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(LLVMFuzzerTestOneInput(script.data(), script.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Scripts, StreamScript, ::testing::ValuesIn(StreamScripts()), [](const auto& info) {
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});
#endif

} // namespace
