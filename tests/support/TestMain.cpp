#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Runs every test on a thread that JUCE treats as its message thread, so that tests
// can pump the event loop, take message-manager locks and build components.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
