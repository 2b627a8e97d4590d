// Names for the cases of a parameterised test whose parameter is a number:
// a word and the value ("colorBits8", "colorBitsMinus1"), so that the test
// list says what each case is rather than its index.
#pragma once

#include <string>

inline auto NamedByValue(std::string word) {
    return [word](const auto& info) {
        const long long value = static_cast<long long>(info.param);
        return word + (value < 0 ? "Minus" + std::to_string(-value) : std::to_string(value));
    };
}

// A stream mode string as a test name: "r+b" -> "rPlusB", "wbm" -> "wbm".
inline std::string ModeName(const char* mode) {
    std::string name;
    bool capital = false;
    for (const char* c = mode; *c; ++c) {
        if (*c == '+') {
            name += "Plus";
            capital = true;
        } else {
            name += capital && *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c;
            capital = false;
        }
    }
    return name;
}
