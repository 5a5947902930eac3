#pragma once

#include <ostream>
#include <string>
#include <vector>

// Looks at and works the windows of an X display from outside, as a user or a window
// manager would: finds a window by its title, reads its geometry and hints, clicks the
// window manager's close button, asks for a new size, and photographs it.
class XWindowProbe
{
public:
    explicit XWindowProbe(const std::string& display);
    ~XWindowProbe();

    XWindowProbe(const XWindowProbe&) = delete;
    XWindowProbe& operator=(const XWindowProbe&) = delete;

    bool connected() const { return connection != nullptr; }

    struct Geometry
    {
        int x = 0, y = 0, width = 0, height = 0; // the inside of the window, on the root
        bool operator==(const Geometry& other) const
        {
            return x == other.x && y == other.y && width == other.width && height == other.height;
        }
        friend void PrintTo(const Geometry& g, std::ostream* out)
        {
            *out << g.width << "x" << g.height << " at " << g.x << "," << g.y;
        }
    };

    struct SizeLimits
    {
        bool hasMinimum = false, hasMaximum = false;
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    };

    // The viewable window with this title (WM_NAME or _NET_WM_NAME), 0 when there is none.
    unsigned long findWindow(const std::string& title) const;
    unsigned long waitForWindow(const std::string& title, int timeoutMs = 20000) const;
    // Whether a window with this title exists, shown or not: one that a window manager has
    // yet to take on is not viewable.
    bool hasWindow(const std::string& title) const;
    Geometry geometry(unsigned long window) const;
    // The window with the frame a window manager put around it, its border included, on
    // the root; the window itself when it has no frame.
    Geometry outerGeometry(unsigned long window) const;
    // A viewable window the window manager leaves alone, such as an open menu; 0 when none.
    unsigned long findPopup() const;
    // Waits until the window's geometry has stayed the same for a few polls in a row.
    bool waitUntilSettled(unsigned long window, int timeoutMs = 10000) const;
    SizeLimits sizeLimits(unsigned long window) const;
    // The names of the actions the window manager offers for the window (_NET_WM_ALLOWED_ACTIONS).
    std::vector<std::string> allowedActions(unsigned long window) const;

    // The window's states as the window manager keeps them (_NET_WM_STATE).
    std::vector<std::string> states(unsigned long window) const;
    // Asks the window manager to add up to two states, as a pager does for the user.
    void requestStates(unsigned long window, const std::vector<std::string>& added) const;
    // Asks the window's owner to close it, as a window manager does for its close button
    // (WM_DELETE_WINDOW).
    void requestClose(unsigned long window) const;
    // Clicks the close button of the frame the window manager put around the window.
    bool clickCloseButton(unsigned long window) const;
    // Asks the X server to move the window (a ConfigureWindow request of the window itself,
    // which a window manager takes over), as a program that places windows does.
    void moveWindow(unsigned long window, int x, int y) const;
    // Clicks the window at a point of its inside, as a user does with the mouse.
    void clickAt(unsigned long window, int x, int y) const;
    // Presses and releases a key (an X key symbol name such as "Down" or "Escape").
    void pressKey(const std::string& keySymbol) const;
    // The colour of a pixel of the window (0xRRGGBB), read from the screen.
    unsigned int pixel(unsigned long window, int x, int y) const;
    // Writes the window with its frame, as far as it is on the screen, as a PNG.
    bool savePicture(unsigned long window, const std::string& pngPath) const;

private:
    unsigned long frameOf(unsigned long window) const;
    unsigned long closeButtonOf(unsigned long frame) const;

    void* connection = nullptr; // Display*
};
