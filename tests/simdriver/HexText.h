#pragma once

#include <cctype>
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

// Hex digits in pairs, blanks allowed between pairs; false for anything else.
inline bool parseHex(const std::string& text, std::vector<uint8_t>& bytes)
{
    std::string digits;
    for (const char c : text)
    {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    }
    if (digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}
