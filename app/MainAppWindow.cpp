#include "app/MainAppWindow.h"

#include "app/MainComponent.h"
#include "app/ZorvMIDITNVApplication.h"

#include <algorithm>
#include <cstdint>

MainAppWindow::MainAppWindow()
    : juce::DocumentWindow(ZorvMIDITNVApplication::get().getApplicationName(), juce::Colour(0xff3f3f3f),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    setUsingNativeTitleBar(true);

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

// The stored position when both coordinates are non-zero and a user can reach the window
// there; otherwise the window's size back from the width and height of the main display's
// user area.
juce::Point<int> MainAppWindow::startPosition() const
{
    const auto& stored = ZorvMIDITNVApplication::get().windowPosition;
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (stored.getX() != 0 && stored.getY() != 0 && isReachable(stored.getPosition(), userAreasOf(displays)))
        return stored.getPosition();

    const auto* display = displays.getPrimaryDisplay();
    if (display == nullptr)
        return {};

    return { display->userArea.getWidth() - width, display->userArea.getHeight() - height };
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
