/*
 * Points descriptor 2 at a file and puts the original back on destruction, so output that bypasses
 * stdio is caught too.
 */
#include "support/StderrCapture.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

StderrCapture::StderrCapture()
{
    // Text still buffered belongs to the old target, so it goes out before the switch.
    fflush(stderr);
    saved = dup(2);
    const int capture = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (capture >= 0)
    {
        dup2(capture, 2);
        close(capture);
    }
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    if (saved >= 0)
    {
        dup2(saved, 2);
        close(saved);
    }
}

std::string StderrCapture::text() const
{
    fflush(stderr);
    return TempFolder::readFile(file);
}

std::vector<std::string> StderrCapture::logMessages() const
{
    const std::string prefix = "ZorvTarvane: ";
    const auto all = text();
    std::vector<std::string> messages;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    {
        const auto line = all.substr(start, end - start);
        // Only complete lines with the prefix count; an unfinished last line waits for a later
        // call.
        if (line.compare(0, prefix.size(), prefix) == 0)
            messages.push_back(line.substr(prefix.size()));
    }
    return messages;
}
