// JUCE's declarations of its X connection come only with this switch.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/FrameExtents.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <chrono>
#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace
{
// Long enough for a busy window manager; a start waits this long only when one claims
// to tell frames and does not.
constexpr std::chrono::milliseconds answerLimit { 2000 };

Window nativeWindowOf(juce::ComponentPeer& peer)
{
    return static_cast<Window>(reinterpret_cast<juce::pointer_sized_uint>(peer.getNativeHandle()));
}

// Whether the running window manager lists the atom among the hints it handles.
bool windowManagerSupports(Display* display, Atom hint)
{
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM, &type, &format,
                           &count, &after, &data) != Success || data == nullptr)
        return false;

    bool found = false;
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i)
        found = atoms[i] == hint;
    XFree(data);
    return found;
}

bool hasProperty(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            != Success || data == nullptr)
        return false;
    XFree(data);
    return count == 4;
}

// The window manager answers for a window it has not taken on yet; one that it is taking
// on gets its frame anyway.
void sendRequest(Display* display, Window window, Atom request)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = request;
    event.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

using Deadline = std::chrono::steady_clock::time_point;

// Reads the connection's events until one the test accepts, or the deadline.
template <typename Accept>
bool waitForEvent(Display* display, Deadline deadline, Accept&& accept)
{
    for (;;)
    {
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (accept(event))
                return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable { ConnectionNumber(display), POLLIN, 0 };
        poll(&readable, 1, static_cast<int>(left.count()));
    }
}

bool waitForProperty(Display* display, Window window, Atom property, Deadline deadline)
{
    return waitForEvent(display, deadline, [&](const XEvent& event) {
        return event.type == PropertyNotify && event.xproperty.window == window && event.xproperty.atom == property
               && event.xproperty.state == PropertyNewValue;
    });
}

bool isInAFrame(Display* display, Window window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return false;
    if (children != nullptr)
        XFree(children);
    return parent != root;
}

bool isViewable(Display* display, Window window)
{
    XWindowAttributes attributes {};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// A window manager that has begun to take the window on (it has put the window in its frame)
// is let finish, up to showing the window: a move asked for meanwhile can be lost to its own
// placement, and its last word on the place reach JUCE after the move and undo it there.
void waitUntilTakenOn(Display* display, Window window, Deadline deadline)
{
    if (!isInAFrame(display, window) || isViewable(display, window))
        return;
    waitForEvent(display, deadline,
                 [&](const XEvent& event) { return event.type == MapNotify && event.xmap.window == window; });
}

// Through a connection of our own to JUCE's display, so that no event of JUCE's is taken.
// False when there is no window manager that tells frames.
bool askWindowManager(const char* displayName, Window window)
{
    Display* display = XOpenDisplay(displayName);
    if (display == nullptr)
        return false;

    const Atom request = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    const auto deadline = std::chrono::steady_clock::now() + answerLimit;
    const bool tellsFrames = windowManagerSupports(display, request);
    if (tellsFrames)
    {
        // selected before looking, so that a frame set or a map made after the look is seen
        XSelectInput(display, window, PropertyChangeMask | StructureNotifyMask);
        if (!hasProperty(display, window, extents))
        {
            sendRequest(display, window, request);
            waitForProperty(display, window, extents, deadline);
        }
        waitUntilTakenOn(display, window, deadline);
    }
    XCloseDisplay(display);
    return tellsFrames;
}

// JUCE takes the frame in, and the window manager's placement so far, as it reads them
// among its own events.
void letJuceReadItsEvents(Display* display)
{
    {
        // the window manager's change reaches JUCE's queue before the answer to this
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XSync(display, False);
    }
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(ConnectionNumber(display));
}
} // namespace

void FrameExtents::learn(juce::ComponentPeer& peer)
{
    auto* juceDisplay = juce::XWindowSystem::getInstance()->getDisplay();
    if (juceDisplay != nullptr && askWindowManager(XDisplayString(juceDisplay), nativeWindowOf(peer)))
        letJuceReadItsEvents(juceDisplay);
}
