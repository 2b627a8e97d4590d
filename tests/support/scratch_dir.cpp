/*
 * Hands out file paths in a temporary folder named after the process id, so test processes running
 * side by side do not share files.
 */
#include "scratch_dir.h"

#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        path = std::filesystem::temp_directory_path() / ("qtxogif-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        // Taking an error_code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

std::string ScratchPath(const std::string& name) {
    static ScratchDir dir;
    return (dir.path / name).string();
}
