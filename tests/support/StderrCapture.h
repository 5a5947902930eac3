#pragma once

#include "support/TempFolder.h"

#include <string>
#include <vector>

// Sends this process's standard error to a file while it lives. The log copies every
// message there at once (the log file itself is buffered), so tests read the log's
// progress from here.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const;
    const std::string& path() const { return file; }
    // The log's messages so far, without the system log's "ZorvTarvane: " prefix.
    std::vector<std::string> logMessages() const;

private:
    TempFolder folder { "zorv-stderr" };
    std::string file = folder.child("stderr");
    int saved = -1;
};
