/*
 * Drives and inspects windows over an X connection of its own, separate from the program under
 * test. Lookups walk the window tree from the root and yield plain window ids, which the other
 * methods take; 0 stands for no window. Geometry is given in root coordinates, and clicks, pixels
 * and pictures build on that. Requests end in XSync, so the server has processed them on return,
 * but a window manager or program may react later, which is what the waiting methods are for.
 * Apart from connected(), the methods need an open connection.
 */
#include "XWindowProbe.h"

#include "support/Eventually.h"

#include <juce_graphics/juce_graphics.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <functional>

namespace
{
// The class keeps the connection as void*, so its header needs no Xlib include and passes none of
// Xlib's macros on to the tests.
Display* asDisplay(void* connection)
{
    return static_cast<Display*>(connection);
}

// Gives the children in stacking order, bottom first, as XQueryTree does. A window that has gone
// gives an empty list.
std::vector<Window> childrenOf(Display* display, Window window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0)
    {
        result.assign(children, children + count);
        // Xlib allocates the list and the caller must free it; the pointer is null when there are
        // no children.
        if (children != nullptr)
            XFree(children);
    }
    return result;
}

// Gives 0 for the root, which has no parent, and for a window that has gone; frameOf ends its
// climb on either.
Window parentOf(Display* display, Window window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return 0;
    // XQueryTree hands over the child list even though just the parent is wanted, so it has to be
    // freed here too.
    if (children != nullptr)
        XFree(children);
    return parent;
}

// Tries _NET_WM_NAME as UTF-8 first and falls back to WM_NAME of whatever type. The text comes
// back as raw bytes without conversion.
std::string titleOf(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (const auto& [property, type] : { std::pair<Atom, Atom> { netName, utf8 }, { XA_WM_NAME, AnyPropertyType } })
    {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title. When
        // the property exists with another type, the call still succeeds but with a count of 0;
        // the text is then empty and the loop goes on to the next property.
        if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format, &count,
                               &after, &data) == Success && data != nullptr)
        {
            std::string text(reinterpret_cast<char*>(data), count);
            XFree(data);
            if (!text.empty())
                return text;
        }
    }
    return {};
}

// IsViewable means that the window and all its ancestors are mapped, so a mapped window inside an
// unmapped frame does not count. A window that has gone gives false.
bool isViewable(Display* display, Window window)
{
    XWindowAttributes attributes {};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// The names of the atoms that an atom-list property of the window holds.
std::vector<std::string> atomNames(Display* display, Window window, Atom property)
{
    std::vector<std::string> names;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most 64 atoms. An absent property, or one of a type other than ATOM, leaves the
    // list empty.
    if (XGetWindowProperty(display, window, property, 0, 64, False, XA_ATOM, &actualType, &format, &count, &after,
                           &data) == Success && data != nullptr)
    {
        // Xlib returns 32-bit format data as an array of longs, also where a long has 64 bits, so
        // the cast to Atom matches the layout and a cast to a 32-bit type would not.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (char* name = XGetAtomName(display, atoms[i]))
            {
                names.emplace_back(name);
                XFree(name);
            }
        XFree(data);
    }
    return names;
}

// A client message of the 32-bit format about the window, its data still to be filled in.
XEvent clientMessage(Display* display, Window window, const char* type)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    return event;
}

// Walks depth first, testing a child before its own descendants, and stops at the first match. The
// starting window itself is not tested. A predicate that keeps returning false makes it visit the
// whole tree, which closeButtonOf uses.
Window findIn(Display* display, Window window, const std::function<bool(Window)>& wanted)
{
    for (const auto child : childrenOf(display, window))
    {
        if (wanted(child))
            return child;
        if (const auto found = findIn(display, child, wanted))
            return found;
    }
    return 0;
}
} // namespace

namespace
{
// Windows come and go while the tree is walked; a request about one that has gone is
// no failure of the test.
int ignoreXError(Display*, XErrorEvent*)
{
    // Xlib ignores this value. What counts is that the handler returns, since the default one ends
    // the process; the failed call then reports through its own result.
    return 0;
}
} // namespace

// A display that cannot be opened leaves the connection null, which connected() reports. The error
// handler applies to the whole process, not just to this connection.
XWindowProbe::XWindowProbe(const std::string& display)
    : connection(XOpenDisplay(display.c_str()))
{
    XSetErrorHandler(ignoreXError);
}

XWindowProbe::~XWindowProbe()
{
    if (connection != nullptr)
        XCloseDisplay(asDisplay(connection));
}

// The title is compared exactly. If several viewable windows carry it, the first in the walk is
// returned.
unsigned long XWindowProbe::findWindow(const std::string& title) const
{
    auto* display = asDisplay(connection);
    return findIn(display, DefaultRootWindow(display),
                  [&](Window w) { return titleOf(display, w) == title && isViewable(display, w); });
}

bool XWindowProbe::hasWindow(const std::string& title) const
{
    auto* display = asDisplay(connection);
    return findIn(display, DefaultRootWindow(display), [&](Window w) { return titleOf(display, w) == title; }) != 0;
}

unsigned long XWindowProbe::waitForWindow(const std::string& title, int timeoutMs) const
{
    unsigned long window = 0;
    // The result is assigned on every poll, so after a timeout it holds 0 from the last failed
    // search.
    eventually([&] { return (window = findWindow(title)) != 0; }, timeoutMs, 20);
    return window;
}

// Looks at direct children of the root alone, because windows with override_redirect are not put
// into a frame. With several open, the lowest in the stacking order is returned.
unsigned long XWindowProbe::findPopup() const
{
    auto* display = asDisplay(connection);
    for (const auto window : childrenOf(display, DefaultRootWindow(display)))
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.override_redirect
            && attributes.map_state == IsViewable)
            return window;
    }
    return 0;
}

XWindowProbe::Geometry XWindowProbe::geometry(unsigned long window) const
{
    auto* display = asDisplay(connection);
    XWindowAttributes attributes {};
    Window child = 0;
    Geometry result;
    if (XGetWindowAttributes(display, window, &attributes) != 0)
    {
        // The position in the attributes is relative to the parent, which is the frame for a
        // managed window, so the inner origin (0, 0) is translated to the root instead. A window
        // that has gone leaves all four values at 0.
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &result.x, &result.y, &child);
        result.width = attributes.width;
        result.height = attributes.height;
    }
    return result;
}

XWindowProbe::Geometry XWindowProbe::outerGeometry(unsigned long window) const
{
    const auto frame = frameOf(window);
    XWindowAttributes attributes {};
    auto result = geometry(frame);
    if (XGetWindowAttributes(asDisplay(connection), frame, &attributes) != 0)
    {
        const int border = attributes.border_width;
        // X draws the border outside a window's width and height. With a border of 1, an inside of
        // 200 by 100 at (100, 50) becomes 202 by 102 at (99, 49).
        result = { result.x - border, result.y - border, result.width + 2 * border, result.height + 2 * border };
    }
    return result;
}

bool XWindowProbe::waitUntilSettled(unsigned long window, int timeoutMs) const
{
    auto last = geometry(window);
    int unchanged = 0;
    return eventually(
        [&] {
            const auto now = geometry(window);
            // Five equal readings in a row are needed, and any change starts the count again, so a
            // short pause between two steps of a resize is less likely to pass for the end.
            unchanged = now == last ? unchanged + 1 : 0;
            last = now;
            return unchanged >= 5;
        },
        timeoutMs, 50);
}

XWindowProbe::SizeLimits XWindowProbe::sizeLimits(unsigned long window) const
{
    XSizeHints hints {};
    long supplied = 0;
    SizeLimits limits;
    if (XGetWMNormalHints(asDisplay(connection), window, &hints, &supplied) != 0)
    {
        // The flags tell whether the window set a limit, so check hasMinimum and hasMaximum before
        // using the numbers. Without any hints both stay false and the numbers 0.
        limits.hasMinimum = (hints.flags & PMinSize) != 0;
        limits.hasMaximum = (hints.flags & PMaxSize) != 0;
        limits.minWidth = hints.min_width;
        limits.minHeight = hints.min_height;
        limits.maxWidth = hints.max_width;
        limits.maxHeight = hints.max_height;
    }
    return limits;
}

std::vector<std::string> XWindowProbe::allowedActions(unsigned long window) const
{
    auto* display = asDisplay(connection);
    return atomNames(display, window, XInternAtom(display, "_NET_WM_ALLOWED_ACTIONS", False));
}

std::vector<std::string> XWindowProbe::states(unsigned long window) const
{
    auto* display = asDisplay(connection);
    return atomNames(display, window, XInternAtom(display, "_NET_WM_STATE", False));
}

void XWindowProbe::requestStates(unsigned long window, const std::vector<std::string>& added) const
{
    auto* display = asDisplay(connection);
    auto event = clientMessage(display, window, "_NET_WM_STATE");
    event.xclient.data.l[0] = 1; // add
    // The message has room for two states, in l[1] and l[2]; further names are left out.
    for (size_t i = 0; i < added.size() && i < 2; ++i)
        event.xclient.data.l[i + 1] = static_cast<long>(XInternAtom(display, added[i].c_str(), False));
    event.xclient.data.l[3] = 2; // from a pager, on the user's behalf
    // Window managers listen on the root with these masks, so the request goes there and names the
    // window inside the event, not as its destination.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

void XWindowProbe::requestClose(unsigned long window) const
{
    auto* display = asDisplay(connection);
    auto event = clientMessage(display, window, "WM_PROTOCOLS");
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, so this bypasses the window manager.
    XSendEvent(display, window, False, NoEventMask, &event);
    // On return the server has processed the event, so it precedes the answer to any request the
    // owner makes afterwards. XEventDeliveryTest depends on that order.
    XSync(display, False);
}

// The window manager's frame: the window's ancestor that is a child of the root.
unsigned long XWindowProbe::frameOf(unsigned long window) const
{
    auto* display = asDisplay(connection);
    const Window root = DefaultRootWindow(display);
    Window current = window;
    // Climbs until the parent is the root: for a window inside a container inside a frame it
    // returns the frame. A window directly on the root is returned itself, and a parent of 0 ends
    // the loop as well.
    for (Window parent; (parent = parentOf(display, current)) != 0 && parent != root;)
        current = parent;
    return current;
}

// Openbox draws each title-bar button as a small square window of its own; the close
// button is the rightmost of those in the title bar.
unsigned long XWindowProbe::closeButtonOf(unsigned long frame) const
{
    auto* display = asDisplay(connection);
    const auto frameGeometry = geometry(frame);
    Window best = 0;
    int bestX = -1;
    // Used as a plain walk over all descendants: the predicate notes the best candidate so far and
    // returns false so that the search goes on. With buttons at x 400, 420 and 440, the one at 440
    // remains.
    findIn(display, frame, [&](Window w) {
        const auto g = geometry(w);
        const bool square = g.width == g.height && g.width >= 8 && g.width <= 40;
        // Measured from the inside top of the frame, which keeps out small square windows further
        // down in the program's own content.
        const bool inTitleBar = g.y - frameGeometry.y < 40;
        if (square && inTitleBar && isViewable(display, w) && g.x > bestX)
        {
            best = w;
            bestX = g.x;
        }
        return false;
    });
    return best;
}

bool XWindowProbe::clickCloseButton(unsigned long window) const
{
    const auto button = closeButtonOf(frameOf(window));
    if (button == 0)
        return false;

    const auto g = geometry(button);
    // clickAt adds the button's position on the root itself, so the point is given within the
    // button: its middle, (9, 9) for one of 18 by 18.
    clickAt(button, g.width / 2, g.height / 2);
    return true;
}

void XWindowProbe::moveWindow(unsigned long window, int x, int y) const
{
    auto* display = asDisplay(connection);
    XMoveWindow(display, window, x, y);
    // This does not wait for a window manager to carry the move out; follow it with
    // waitUntilSettled before reading the position.
    XSync(display, False);
}

void XWindowProbe::clickAt(unsigned long window, int x, int y) const
{
    auto* display = asDisplay(connection);
    const auto g = geometry(window);
    // The pointer has to be moved first, because a button event happens wherever the pointer is.
    // For a window at (40, 60), the point (5, 5) becomes (45, 65) on the root. The window is not
    // raised, so whatever lies on top there gets the click.
    XTestFakeMotionEvent(display, -1, g.x + x, g.y + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

// The key goes to whatever has the keyboard focus. No modifiers are pressed, so a symbol that
// needs Shift produces its key's unshifted one.
void XWindowProbe::pressKey(const std::string& keySymbol) const
{
    auto* display = asDisplay(connection);
    const auto code = XKeysymToKeycode(display, XStringToKeysym(keySymbol.c_str()));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

unsigned int XWindowProbe::pixel(unsigned long window, int x, int y) const
{
    auto* display = asDisplay(connection);
    const auto g = geometry(window);
    // Reads the root, so a window lying over this one shows in the result. The point must be on
    // the screen, or there is no image and the result is 0, the same as black.
    XImage* image = XGetImage(display, DefaultRootWindow(display), g.x + x, g.y + y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    const auto value = static_cast<unsigned int>(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return value;
}

bool XWindowProbe::savePicture(unsigned long window, const std::string& pngPath) const
{
    auto* display = asDisplay(connection);
    const auto frame = geometry(frameOf(window));
    const auto screen = juce::Rectangle<int>(0, 0, DisplayWidth(display, DefaultScreen(display)),
                                             DisplayHeight(display, DefaultScreen(display)));
    // XGetImage fails if any part of the area lies outside the root, so the frame is cut to the
    // screen first. On a screen 1280 wide, a frame 300 wide at x 1200 leaves 80 columns.
    const auto visible = juce::Rectangle<int>(frame.x, frame.y, frame.width, frame.height).getIntersection(screen);
    const Geometry g { visible.getX(), visible.getY(), visible.getWidth(), visible.getHeight() };
    XImage* image = XGetImage(display, DefaultRootWindow(display), g.x, g.y, static_cast<unsigned int>(g.width),
                              static_cast<unsigned int>(g.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;

    juce::Image picture(juce::Image::RGB, g.width, g.height, false);
    // Sets every pixel, which the image needs because it was created without being cleared. The
    // alpha bits are forced to opaque, as the X pixel value carries no usable alpha.
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x)
            picture.setPixelAt(x, y, juce::Colour(static_cast<juce::uint32>(0xff000000 | XGetPixel(image, x, y))));
    XDestroyImage(image);

    juce::File file(pngPath);
    // FileOutputStream appends to an existing file, so an old picture must go first or the new one
    // would be written behind it.
    file.deleteFile();
    juce::FileOutputStream out(file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(picture, out);
}
