#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Keeps a window that the user may not resize marked as such for the X11 window manager.
// JUCE writes equal minimum and maximum sizes into WM_NORMAL_HINTS and then, in the same
// setBounds, replaces the whole property with position and size alone, so a window
// manager that goes by these hints offers resizing and maximising. This watches the
// property through a connection of its own and, once the window is mapped, writes the
// limits for the window's one size back whenever they are missing.
class FixedSizeHints : private juce::ComponentListener
{
public:
    FixedSizeHints(juce::Component& window, int width, int height);
    ~FixedSizeHints() override;

    FixedSizeHints(const FixedSizeHints&) = delete;
    FixedSizeHints& operator=(const FixedSizeHints&) = delete;

private:
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;
    void watchCurrentWindow();
    void readEvents();
    void holdLimits();

    juce::Component& window;
    // The size the window keeps, not the size it has: while the window manager takes
    // the window on, JUCE may pass through other sizes.
    const int width;
    const int height;
    // Our own connection to the X server (a Display*), null when none could be opened.
    void* connection = nullptr;
    // The native window whose hints are watched; JUCE replaces it when it recreates the peer.
    unsigned long watchedWindow = 0;
    bool mapped = false;
};
