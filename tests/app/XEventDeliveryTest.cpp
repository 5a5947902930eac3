// What a window manager sends reaches the program's window whenever it comes, also while
// the message thread is busy with one of the framework's own round trips to the X server.

#include "AppFixture.h"
#include "XWindowProbe.h"
#include "platform/XEventPump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace
{
class ClosableWindow : public juce::DocumentWindow
{
public:
    ClosableWindow()
        : juce::DocumentWindow("Delivery", juce::Colours::grey, juce::DocumentWindow::closeButton, true)
    {
        setUsingNativeTitleBar(true);
        setBounds(40, 40, 200, 100);
        setVisible(true);
    }

    void closeButtonPressed() override { closeRequested = true; }

    unsigned long nativeWindow() const
    {
        return static_cast<unsigned long>(reinterpret_cast<juce::pointer_sized_uint>(getPeer()->getNativeHandle()));
    }

    bool closeRequested = false;
};

class XEventDelivery : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_TRUE(InProcessDisplay::use());
        // as the program's initialise does
        ASSERT_TRUE(XEventPump::install());
    }
};
} // namespace

TEST_F(XEventDelivery, ACloseRequestThatArrivesDuringARoundTripIsActedOn)
{
    ClosableWindow window;
    XWindowProbe probe(InProcessDisplay::name());
    ASSERT_TRUE(probe.connected());
    ASSERT_NE(probe.waitForWindow("Delivery"), 0u);
    // let the window's first events come and go
    pumpUntil([] { return false; }, 300);

    // The request is on its way to us when the message thread asks the server something,
    // as the framework's own timers do: the answer comes after it.
    probe.requestClose(window.nativeWindow());
    window.getPeer()->isMinimised();

    EXPECT_TRUE(pumpUntil([&] { return window.closeRequested; }, 3000));
}
