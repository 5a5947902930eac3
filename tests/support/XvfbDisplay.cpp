#include "support/XvfbDisplay.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

#include <X11/Xlib.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{
// Xvfb writes its display number to the descriptor given with -displayfd once it accepts clients.
std::string readDisplayNumber(int fd)
{
    std::string digits;
    for (;;)
    {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 20000) <= 0)
            return {};
        char c = 0;
        if (read(fd, &c, 1) != 1)
            return {};
        if (c == '\n')
            return digits;
        digits += c;
    }
}

bool createWindowManagerAtoms(const std::string& display)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    for (const char* atom : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS" })
        XInternAtom(connection, atom, False);
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

} // namespace

XvfbDisplay::XvfbDisplay(bool withWindowManager, const std::string& screen)
{
    int numberPipe[2];
    if (pipe(numberPipe) != 0)
        return;

    server = std::make_unique<ChildProcess>(ChildProcess::Options {
        { "/usr/bin/Xvfb", "-displayfd", std::to_string(numberPipe[1]), "-noreset", "-nolisten", "tcp",
          "-screen", "0", screen },
        {}, {}, "", false });
    close(numberPipe[1]);
    const auto number = readDisplayNumber(numberPipe[0]);
    close(numberPipe[0]);
    if (number.empty())
        return;

    const std::string display = ":" + number;
    if (!createWindowManagerAtoms(display))
        return;

    if (withWindowManager)
    {
        // Openbox announces itself on the root window well before it has finished
        // starting; a window mapped in between may lie unmanaged until some later event
        // wakes it. It runs its start-up command only once it is done.
        const auto ready = windowManagerFolder.child("ready");
        windowManager = std::make_unique<ChildProcess>(ChildProcess::Options {
            { "/usr/bin/openbox", "--sm-disable", "--startup", "/usr/bin/touch " + ready }, {}, { { "DISPLAY", display } },
            "", false });
        if (!eventually([&] { return TempFolder::exists(ready); }, 20000, 20))
            return;
    }

    name = display;
}

XvfbDisplay::~XvfbDisplay()
{
    // SIGTERM, so that the server removes its lock file and socket
    for (auto* child : { windowManager.get(), server.get() })
        if (child != nullptr)
        {
            child->signal(SIGTERM);
            child->waitForExit(5000);
        }
}

void XvfbDisplay::useInThisProcess() const
{
    setenv("DISPLAY", name.c_str(), 1);
}

void XvfbDisplay::stopWindowManager() const
{
    if (windowManager != nullptr)
        windowManager->signal(SIGSTOP);
}

void XvfbDisplay::continueWindowManager() const
{
    if (windowManager != nullptr)
        windowManager->signal(SIGCONT);
}
