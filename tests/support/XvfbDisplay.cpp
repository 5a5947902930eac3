#include "support/XvfbDisplay.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"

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

bool windowManagerIsRunning(const std::string& display)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    const Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", True);
    bool found = false;
    if (check != None)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success)
            found = count == 1;
        if (data != nullptr)
            XFree(data);
    }
    XCloseDisplay(connection);
    return found;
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
        windowManager = std::make_unique<ChildProcess>(ChildProcess::Options {
            { "/usr/bin/openbox" }, {}, { { "DISPLAY", display } }, "", false });
        if (!eventually([&] { return windowManagerIsRunning(display); }, 20000, 20))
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
