#include "app/MainAppWindow.h"

#include "app/FrameExtents.h"
#include "app/MainComponent.h"
#include "app/ZorvMIDITNVApplication.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace
{
// The corner of the frame around a window whose inside is at the position; in 64 bits and
// held to the int range, since a stored position may be anything up to the int limits.
juce::Point<int> frameCornerOf(juce::Point<int> inside, const juce::BorderSize<int>& frame)
{
    const auto shifted = [](int value, int by) {
        return static_cast<int>(std::clamp<int64_t>(int64_t { value } - by, std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max()));
    };
    return { shifted(inside.x, frame.getLeft()), shifted(inside.y, frame.getTop()) };
}
} // namespace

MainAppWindow::MainAppWindow()
    : juce::DocumentWindow(ZorvMIDITNVApplication::get().getApplicationName(), juce::Colour(0xff3f3f3f),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    setUsingNativeTitleBar(true);
    // the frame decides where the inside goes, so it must be known before the first placement
    if (auto* peer = getPeer())
        FrameExtents::learn(*peer);

    const auto position = startPosition();
    setBounds(position.x, position.y, width, height);
    setVisible(true);

    setContentOwned(new MainComponent(), true);
}

MainAppWindow::~MainAppWindow() = default;

void MainAppWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

// The position of the window's inside, as its bounds give it: the stored one when both
// coordinates are non-zero and a user can reach the window's title bar there; otherwise the
// window, its frame included, back from the width and height of the main display's user area.
juce::Point<int> MainAppWindow::startPosition() const
{
    const auto frame = frameSize();
    const auto& stored = ZorvMIDITNVApplication::get().windowPosition;
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (stored.getX() != 0 && stored.getY() != 0
        && isReachable(frameCornerOf(stored.getPosition(), frame), userAreasOf(displays)))
        return stored.getPosition();

    const auto* display = displays.getPrimaryDisplay();
    if (display == nullptr)
        return {};

    return { display->userArea.getWidth() - width - frame.getRight(),
             display->userArea.getHeight() - height - frame.getBottom() };
}

// The frame the window manager draws around the window; none without a window manager.
juce::BorderSize<int> MainAppWindow::frameSize() const
{
    const auto* peer = getPeer();
    if (peer == nullptr)
        return {};
    const auto frame = peer->getFrameSizeIfPresent();
    return frame ? *frame : juce::BorderSize<int>();
}

juce::Array<juce::Rectangle<int>> MainAppWindow::userAreasOf(const juce::Displays& displays)
{
    juce::Array<juce::Rectangle<int>> areas;
    for (const auto& display : displays.displays)
        areas.add(display.userArea);
    return areas;
}

// In 64 bits: a stored position may be anything up to the int limits.
bool MainAppWindow::isReachable(juce::Point<int> position, const juce::Array<juce::Rectangle<int>>& userAreas)
{
    const int64_t left = position.x;
    const int64_t top = position.y;
    for (const auto& area : userAreas)
    {
        const int64_t areaLeft = area.getX();
        const int64_t areaTop = area.getY();
        const int64_t areaRight = areaLeft + area.getWidth();
        const int64_t areaBottom = areaTop + area.getHeight();
        const int64_t overlap = std::min(left + width, areaRight) - std::max(left, areaLeft);
        if (overlap >= grabWidth && top >= areaTop && top + grabHeight <= areaBottom)
            return true;
    }
    return false;
}
