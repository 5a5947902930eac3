#include "app/MainAppWindow.h"

#include "app/MainComponent.h"
#include "app/ZorvMIDITNVApplication.h"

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

// The stored position when both coordinates are non-zero; otherwise the window's size
// back from the width and height of the main display's user area.
juce::Point<int> MainAppWindow::startPosition() const
{
    const auto& stored = ZorvMIDITNVApplication::get().windowPosition;
    if (stored.getX() != 0 && stored.getY() != 0)
        return stored.getPosition();

    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return stored.getPosition();

    return { display->userArea.getWidth() - width, display->userArea.getHeight() - height };
}
