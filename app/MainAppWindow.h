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

    // Whether a window placed at the position could be grabbed by its title bar: the
    // strip along its top edge lies on one of the user areas over a fair part of its width.
    static bool isReachable(juce::Point<int> position, const juce::Array<juce::Rectangle<int>>& userAreas);

private:
    static constexpr int width = 300;
    static constexpr int height = 122;
    // The part of the top strip, where the title bar goes, that must lie on a display:
    // a third of the width, about a title bar's height.
    static constexpr int grabWidth = 100;
    static constexpr int grabHeight = 24;

    juce::Point<int> startPosition() const;
    juce::BorderSize<int> frameSize() const;
    static juce::Array<juce::Rectangle<int>> userAreasOf(const juce::Displays& displays);

    juce::LookAndFeel_V3 lookAndFeel;
    FixedSizeHints fixedSizeHints { *this, width, height };
};
