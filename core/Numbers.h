#pragma once

#include <cstdint>
#include <string>

// Numbers as people type them into the shell, the options, the settings and
// the API: written in full, so that "1.5", "1e3", "0x10", "1 000" or
// "3600000abc" are refused instead of being read up to their first odd
// character into something else (a picture every millisecond, say).
namespace Numbers
{
struct Whole
{
    enum class Kind
    {
        Valid,
        NotWhole, // anything but an optional minus and decimal digits
        TooLarge  // digits alone, beyond what 64 bits hold
    };
    Kind kind = Kind::NotWhole;
    std::int64_t value = 0;
};

// An optional "-" and one or more decimal digits, nothing before or after.
Whole readWhole(const std::string& text);

// An optional "-", digits, and optionally "." and more digits; false for
// anything else (exponents, hex, blanks, "inf", "nan").
bool readDecimal(const std::string& text, double& value);
} // namespace Numbers
