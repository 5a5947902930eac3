#pragma once

#include "app/FixedSizeHints.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The application's only window: fixed in size, titled with the application's name,
// with a minimise and a close button. It owns the content component, and a click on its
// close button asks the application to quit.
class MainAppWindow : public juce::DocumentWindow
{
public:
    MainAppWindow();
    ~MainAppWindow() override;

    void closeButtonPressed() override;

private:
    static constexpr int width = 300;
    static constexpr int height = 122;

    juce::Point<int> startPosition() const;

    juce::LookAndFeel_V3 lookAndFeel;
    FixedSizeHints fixedSizeHints { *this, width, height };
};
