#pragma once

#include <cstdio>

#include <juce_core/juce_core.h>

// The log file, open from the first message until CloseLog; null while closed.
extern FILE* gpLog;
// Held for the whole of every Log and CloseLog; the innermost lock of the program.
extern juce::CriticalSection gLogLock;

// Writes one printf-style message to the system log and, after a time stamp, to
// "ZorvTarvane.log" in the working directory. Always returns 0.
int Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool OpenLog();
bool CloseLog();
