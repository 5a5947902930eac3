#pragma once

#include <string>
#include <vector>

// The log file's time stamp, "%Y-%m-%d %H:%M:%S", is this long; a blank follows it.
constexpr size_t logTimeStampLength = 19;

// Whether the text starts with a time stamp of the log file's form and its blank.
bool startsWithLogTimeStamp(const std::string& text);

// The messages of a log file's text, each without its time stamp and line end.
std::vector<std::string> logFileMessages(const std::string& logText);
