/*
 * Splits log text into lines and strips the time stamp from those that have one; other lines stay
 * recognisable by a prefix.
 */
#include "support/LogFileMessages.h"

#include <cctype>

bool startsWithLogTimeStamp(const std::string& text)
{
    // A d stands for any digit; other characters must match exactly.
    const std::string form = "dddd-dd-dd dd:dd:dd ";
    if (text.size() < form.size())
        return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i])
            return false;
    return true;
}

std::vector<std::string> logFileMessages(const std::string& logText)
{
    std::vector<std::string> messages;
    size_t start = 0;
    // Text after the last line end is not returned.
    for (size_t end; (end = logText.find('\n', start)) != std::string::npos; start = end + 1)
    {
        const auto line = logText.substr(start, end - start);
        messages.push_back(startsWithLogTimeStamp(line) ? line.substr(logTimeStampLength + 1) : "unstamped: " + line);
    }
    return messages;
}
