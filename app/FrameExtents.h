#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The frame that an X11 window manager draws around a window with a title bar of its
// own. JUCE's bounds are the window's inside, and JUCE moves the window by its frame so
// that the inside lands where it is put; but it knows the frame only once it has read the
// window manager's word on it among its events. A window placed before that has its
// frame's corner, not its inside, put at the position asked for.
class FrameExtents
{
public:
    // Waits a little, if need be, for the window manager to tell the frame it puts around
    // the peer's window, asking for it too, and to finish taking on the window if it has
    // begun to; then has JUCE take both in. Without a window manager that tells frames, the
    // peer goes on knowing none.
    static void learn(juce::ComponentPeer& peer);
};
