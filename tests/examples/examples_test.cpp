// Runs the example hosts of examples/ as a user would and checks what they
// print and the GIFs they write, decoded by giflib.
#include "gif_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

struct ExampleRun {
    int status = -1;
    std::string out; // standard output; standard error goes to the test log
};

ExampleRun RunExample(const std::string& name, const std::string& args) {
    std::string command = std::string(QTX_BINARY_DIR) + "/bin/" + name + " " + args;
    ExampleRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

class ExampleHosts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qtx-examples-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

TEST_F(ExampleHosts, ConvertFileConvertsAndReportsProgressToTheEnd) {
    std::string input = std::string(QTX_SOURCE_DIR) + "/examples/sample.bmp";
    std::string output = Path("sample.gif");
    ExampleRun run = RunExample("example_convert_file", "'" + input + "' '" + output + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("last 1000"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" 0 progress reports"), std::string::npos) << run.out;

    DecodedGif gif = DecodeGif(ReadFileBytes(output));
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 640);
    EXPECT_EQ(gif.height, 480);
}

TEST_F(ExampleHosts, ConvertFileReportsAFailureAndLeavesNoOutput) {
    std::string output = Path("none.gif");
    ExampleRun run = RunExample("example_convert_file",
                         "'" + Path("missing.bmp") + "' '" + output + "' 2>" + Path("err.txt"));
    EXPECT_EQ(run.status, 1);
    auto err = ReadFileBytes(Path("err.txt"));
    EXPECT_NE(std::string(err.begin(), err.end()).find("(code 10)"), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(ExampleHosts, MemoryHostGetsTheBitmapItDrewBackAsGif) {
    std::string output = Path("memory.gif");
    ExampleRun run = RunExample("example_memory_host", "'" + output + "'");
    ASSERT_EQ(run.status, 0) << run.out;

    // Progress in the host's range 0..100, rising, ending with the final 100.
    std::istringstream lines(run.out);
    std::string word;
    std::vector<int> values;
    while (lines >> word)
        if (word == "progress") {
            int v;
            lines >> v;
            values.push_back(v);
        }
    ASSERT_FALSE(values.empty()) << run.out;
    EXPECT_EQ(values.back(), 100);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]);

    DecodedGif gif = DecodeGif(ReadFileBytes(output));
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.width, 100);
    ASSERT_EQ(gif.height, 60);
    ASSERT_EQ(gif.colorTable.size(), 64u * 3); // a 64-entry palette keeps its size
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(gif.colorTable[3 * i], 4 * i);
        EXPECT_EQ(gif.colorTable[3 * i + 1], 255 - 4 * i);
        EXPECT_EQ(gif.colorTable[3 * i + 2], 128);
    }
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 100; ++x)
            ASSERT_EQ(gif.pixels[y * 100 + x], (x + 2 * y) % 64) << "at " << x << "," << y;
}

} // namespace
