// A folder of scratch files for one test process, removed when it ends.
#pragma once

#include <string>

// The path of a file named `name` in the process's scratch folder (created on
// first use). The file itself is not created.
std::string ScratchPath(const std::string& name);
