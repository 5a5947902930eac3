#include "app/FixedSizeHints.h"

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
Display* asDisplay(void* connection)
{
    return static_cast<Display*>(connection);
}

// The display JUCE itself connects to.
const char* displayName()
{
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0' ? name : ":0.0";
}

Window nativeWindowOf(juce::ComponentPeer& peer)
{
    return static_cast<Window>(reinterpret_cast<juce::pointer_sized_uint>(peer.getNativeHandle()));
}

bool limitsHold(const XSizeHints& hints, int width, int height)
{
    constexpr long limits = PMinSize | PMaxSize;
    return (hints.flags & limits) == limits && hints.min_width == width && hints.max_width == width
           && hints.min_height == height && hints.max_height == height;
}
} // namespace

FixedSizeHints::FixedSizeHints(juce::Component& windowToWatch, int fixedWidth, int fixedHeight)
    : window(windowToWatch), width(fixedWidth), height(fixedHeight), connection(XOpenDisplay(displayName()))
{
    if (connection == nullptr)
        return;
    juce::LinuxEventLoop::registerFdCallback(ConnectionNumber(asDisplay(connection)), [this](int) { readEvents(); });
    window.addComponentListener(this);
}

FixedSizeHints::~FixedSizeHints()
{
    if (connection == nullptr)
        return;
    window.removeComponentListener(this);
    juce::LinuxEventLoop::unregisterFdCallback(ConnectionNumber(asDisplay(connection)));
    XCloseDisplay(asDisplay(connection));
}

void FixedSizeHints::componentMovedOrResized(juce::Component&, bool, bool)
{
    watchCurrentWindow();
    // the round trips on the way may have queued events that the socket no longer shows
    readEvents();
}

void FixedSizeHints::watchCurrentWindow()
{
    auto* peer = window.getPeer();
    if (peer == nullptr)
        return;

    const auto native = nativeWindowOf(*peer);
    if (native != watchedWindow)
    {
        auto* display = asDisplay(connection);
        watchedWindow = native;
        XSelectInput(display, native, PropertyChangeMask | StructureNotifyMask);
        // once the server has taken the selection, no map can slip by unseen
        XWindowAttributes attributes {};
        mapped = XGetWindowAttributes(display, native, &attributes) != 0 && attributes.map_state != IsUnmapped;
    }
    holdLimits();
}

void FixedSizeHints::readEvents()
{
    auto* display = asDisplay(connection);
    while (XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == watchedWindow)
        {
            mapped = true;
            holdLimits();
        }
        else if (event.type == PropertyNotify && event.xproperty.atom == XA_WM_NORMAL_HINTS)
        {
            holdLimits();
        }
    }
}

void FixedSizeHints::holdLimits()
{
    // Only while the peer whose window is watched exists, so the window does too; and
    // only once the window manager has mapped it: limits that it finds as it takes the
    // window on make it and JUCE settle the window at a passing size.
    auto* peer = window.getPeer();
    if (peer == nullptr || nativeWindowOf(*peer) != watchedWindow || !mapped)
        return;

    auto* display = asDisplay(connection);
    const auto size = juce::Desktop::getInstance().getDisplays().logicalToPhysical(peer->getBounds().withSize(width, height));
    XSizeHints hints {};
    long supplied = 0;
    if (XGetWMNormalHints(display, watchedWindow, &hints, &supplied) == 0)
        hints = {};
    if (limitsHold(hints, size.getWidth(), size.getHeight()))
        return;

    // JUCE's position and size stay as they are; only the limits are added
    hints.flags |= PMinSize | PMaxSize;
    hints.min_width = hints.max_width = size.getWidth();
    hints.min_height = hints.max_height = size.getHeight();
    XSetWMNormalHints(display, watchedWindow, &hints);
    XFlush(display);
}
