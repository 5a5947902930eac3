// JUCE's declarations of its X connection come only with this switch.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "platform/XEventPump.h"

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// Xlib's after-function takes no context of its own, so its state is the process's.
int wakePipe[2] = { -1, -1 };
std::atomic<bool> wakePending { false };
int (*previousAfterFunction)(Display*) = nullptr;

// Runs after every request on JUCE's connection, on whichever thread made it: one byte
// in the pipe wakes the event loop, however many requests come before it runs.
int onRequestMade(Display* display)
{
    if (!wakePending.exchange(true))
    {
        const int savedErrno = errno;
        [[maybe_unused]] const auto written = write(wakePipe[1], "", 1);
        errno = savedErrno;
    }
    return previousAfterFunction != nullptr ? previousAfterFunction(display) : 0;
}

// On the message thread, between two of its callbacks: JUCE's reader sends what is
// still buffered and handles whatever is queued. Its own requests make no further wake.
void onWake(int fd, int connection)
{
    char drain[16];
    while (read(fd, drain, sizeof drain) > 0)
    {
    }
    wakePending = false;
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(connection);
}
} // namespace

bool XEventPump::install()
{
    if (wakePipe[0] >= 0)
        return true;

    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr)
        return false;

    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;

    const int connection = ConnectionNumber(display);
    juce::LinuxEventLoop::registerFdCallback(wakePipe[0], [connection](int fd) { onWake(fd, connection); });
    previousAfterFunction = XSetAfterFunction(display, onRequestMade);
    return true;
}
