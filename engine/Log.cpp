/*
 * Sends each message to the system log and to a file opened for appending by the first Log; after
 * CloseLog, the next Log opens both again.
 */
#include "engine/Log.h"

#include <cstdarg>
#include <syslog.h>

FILE* gpLog = nullptr;
juce::CriticalSection gLogLock;

namespace
{
constexpr int messageBufferSize = 8192;
}

bool OpenLog()
{
    openlog("ZorvTarvane", LOG_CONS | LOG_PERROR, LOG_DAEMON);

    // Takes no lock itself: Log calls it with gLogLock held.
    if (gpLog != nullptr)
        return true;

    gpLog = fopen("ZorvTarvane.log", "at+");
    return gpLog != nullptr;
}

int Log(const char* format, ...)
{
    const juce::ScopedLock lock(gLogLock);

    // A message for which the file cannot be opened goes nowhere, not even to the system log.
    if (gpLog == nullptr && !OpenLog())
        return 0;

    va_list args;
    va_start(args, format);

    // Formatting uses up an argument list, so each of the two outputs needs its own.
    va_list forSystemLog;
    va_copy(forSystemLog, args);
    vsyslog(LOG_NOTICE, format, forSystemLog);
    va_end(forSystemLog);

    char message[messageBufferSize];
    // The file gets at most 8191 bytes of a message, and a line break only if the message brings
    // one that fits.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const auto stamp = juce::Time::getCurrentTime().formatted("%Y-%m-%d %H:%M:%S");
    fprintf(gpLog, "%s %s", stamp.toRawUTF8(), message);
    return 0;
}

bool CloseLog()
{
    const juce::ScopedLock lock(gLogLock);

    closelog();

    if (gpLog != nullptr)
    {
        fclose(gpLog);
        gpLog = nullptr;
    }

    return true;
}
