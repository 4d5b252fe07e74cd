/*
 * Checks the whole text by hand before converting it, so that a stray character refuses the number
 * instead of cutting it short. Whole numbers are built digit by digit with a check before each
 * step; decimals go to strtod once their form is known to be right.
 */
#include "core/Numbers.h"

#include <cstdlib>
#include <limits>

namespace Numbers
{
namespace
{
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Where the run of digits starting at from ends.
std::size_t digitsFrom(const std::string& text, std::size_t from)
{
    while (from < text.size() && isDigit(text[from]))
        ++from;
    return from;
}
} // namespace

Whole readWhole(const std::string& text)
{
    Whole result;
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t first = negative ? 1 : 0;
    // Refuses the empty text and a lone "-" too.
    if (first == text.size() || digitsFrom(text, first) != text.size())
        return result;
    // Accumulated negatively, so that the lowest value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = first; i < text.size(); ++i)
    {
        const int digit = text[i] - '0';
        // Division rounds towards zero, so this is exact: with value at -922337203685477580, a
        // digit 8 still fits and a 9 does not.
        if (value < (lowest + digit) / 10)
        {
            result.kind = Whole::Kind::TooLarge;
            return result;
        }
        value = value * 10 - digit;
    }
    // The lowest value has no positive counterpart, so 9223372036854775808 fits only with a minus.
    if (!negative && value == lowest)
    {
        result.kind = Whole::Kind::TooLarge;
        return result;
    }
    result.kind = Whole::Kind::Valid;
    result.value = negative ? value : -value;
    return result;
}

bool readDecimal(const std::string& text, double& value)
{
    const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    std::size_t end = digitsFrom(text, first);
    if (end == first)
        return false;
    if (end < text.size() && text[end] == '.')
    {
        const std::size_t fraction = end + 1;
        end = digitsFrom(text, fraction);
        if (end == fraction)
            return false;
    }
    if (end != text.size())
        return false;
    // The C locale's decimal point: the program never changes the locale.
    value = std::strtod(text.c_str(), nullptr);
    return true;
}
} // namespace Numbers
