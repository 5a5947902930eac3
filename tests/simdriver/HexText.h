#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes as pairs of lower-case hex digits, the form of the driver program's "feed" and
// "write" lines.
inline std::string hexOf(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes)
    {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}
