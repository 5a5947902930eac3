/*
 * Turns a signal into a byte in a pipe, which the event loop reads back to request a quit.
 */
#include "platform/QuitSignals.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The self-pipe: the handler may only write a byte; the message thread reads it.
int quitPipe[2] = { -1, -1 };

void onQuitSignal(int)
{
    // write may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = write(quitPipe[1], &byte, 1);
    errno = savedErrno;
}

void onQuitPipeReadable(int fd)
{
    // Signals that pile up before this runs become one quit request; the non-blocking read ends
    // the loop.
    char drain[64];
    while (read(fd, drain, sizeof drain) > 0)
    {
    }

    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace

bool QuitSignals::install()
{
    if (quitPipe[0] >= 0)
        return true;

    if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;

    juce::LinuxEventLoop::registerFdCallback(quitPipe[0], onQuitPipeReadable);

    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;

    bool allRouted = true;
    // sigaction stands before the && so that one failure does not skip the remaining signals.
    for (const int signalNumber : { SIGTERM, SIGINT, SIGHUP })
        allRouted = sigaction(signalNumber, &action, nullptr) == 0 && allRouted;

    return allRouted;
}
