// The code values of one cycle of the LZW table, from a Clear Code to the
// next: the code the next new string gets, the width codes are written at,
// and the rules that move them. The encoder on one thread, the pipeline's
// packer and its dictionary thread all count with this one type, so that
// the widths and resets of every path are the same by construction.
//
// Frozen for byte-exactness: the widths, the table-full rule and the reset
// fix where every code lands (tests/gif/lzw_differential_test.cpp against
// tests/gif/lzw_oracle.h, on one thread and on the pipeline).
#pragma once

#include "gif/lzw_dictionary.h"

namespace qtx::lzw {

class CodeCount {
public:
    explicit CodeCount(int m) : m_(m), clearCode_(1u << m) { Reset(); }

    unsigned ClearCode() const { return clearCode_; }
    unsigned EndCode() const { return clearCode_ + 1; }
    int Bits() const { return bits_; } // the width of the next code written

    // After a Clear Code: the first free code is 2^m + 2, written m + 1 bits
    // wide.
    void Reset() {
        next_ = clearCode_ + 2;
        bits_ = m_ + 1;
        limit_ = 1u << bits_;
    }

    // The table is full: the new string just found gets no code (4096 is
    // never assigned), and a Clear Code follows at the width in force, 12
    // bits.
    bool Full() const { return next_ > kMaxCode; }

    // The code of a new string, counted whether the table stores the string
    // or not (a decoder adds an entry for every code it reads). The width
    // grows once the first code that needs another bit is assigned.
    unsigned Assign() {
        const unsigned code = next_++;
        if (code == limit_) {
            ++bits_;
            limit_ <<= 1;
        }
        return code;
    }

    // How many codes can be assigned before one changes the width (the
    // table being full counts as one), so that a run of them can be counted
    // at once (AssignRun).
    unsigned BeforeWidthChange() const { return limit_ - next_; }
    void AssignRun(unsigned count) { next_ += count; }

private:
    int m_;
    unsigned clearCode_;
    unsigned next_ = 0;
    int bits_ = 0;
    unsigned limit_ = 0;
};

} // namespace qtx::lzw
