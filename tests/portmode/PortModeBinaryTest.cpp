#include "alsaseq/SequencerControl.h"
#include "app/XWindowProbe.h"
#include "support/AppUnderTest.h"
#include "support/Eventually.h"
#include "support/ScriptedPeer.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{
using Bytes = std::vector<unsigned char>;
using Device = SequencerControl::Device;
} // namespace

// The real program with the sequencer stand-in loaded, as a Linux user runs it in port mode.
TEST(PortModeProgram, ListsTheDevicesAndRelaysBetweenThemAndAPeer)
{
    SequencerControl sequencer;
    for (const auto* name : { "Keys A", "Keys B" })
        ASSERT_TRUE(sequencer.plug(name, Device::input));
    for (const auto* name : { "Synth A", "Synth B" })
        ASSERT_TRUE(sequencer.plug(name, Device::output));

    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    XWindowProbe probe(display.displayName());
    AppUnderTest app;
    auto& copy = app.start(display.displayName(), sequencer.childEnvironment());

    // nothing stored: the first device of each list
    ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: Disconnected")) << app.outputOf(0);
    EXPECT_TRUE(app.waitForOutput(0, "ZorvTarvane: MidiOutput [Synth A]"));
    EXPECT_TRUE(app.waitForOutput(0, "ZorvTarvane: MidiInput [Keys A]"));
    ASSERT_TRUE(sequencer.waitForConnections("Keys A", 1));

    // the input list holds the other device after the first: a step down picks it
    const auto window = probe.waitForWindow("Zorv Tarvane");
    ASSERT_NE(window, 0u);
    // the click opens the list's menu a moment later; an Escape sent before it shows leaves
    // it to open afterwards and take the step down, so each key waits for the menu
    probe.clickAt(window, 150, 29);
    ASSERT_TRUE(eventually([&] { return probe.findPopup() != 0; })) << app.outputOf(0);
    probe.pressKey("Escape");
    ASSERT_TRUE(eventually([&] { return probe.findPopup() == 0; })) << app.outputOf(0);
    probe.pressKey("Down");
    ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: MidiInput [Keys B]")) << app.outputOf(0);
    ASSERT_TRUE(sequencer.waitForConnections("Keys B", 1));

    ScriptedPeer peer;
    ASSERT_TRUE(peer.announceUntilAccepted());
    EXPECT_TRUE(app.waitForOutput(0, "ZorvTarvane: Connected to 127.0.0.2"));

    const Bytes fromKeys { 0x90, 0x3c, 0x7f, 0xb0, 0x40, 0x7f };
    ASSERT_TRUE(sequencer.feed("Keys B", fromKeys));
    EXPECT_EQ(peer.receive(fromKeys.size()), fromKeys);

    const Bytes fromPeer { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7, 0x80, 0x3c, 0x00 };
    ASSERT_TRUE(peer.send(fromPeer));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", fromPeer.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), fromPeer);

    copy.signal(SIGTERM);
    ASSERT_TRUE(copy.waitForExit(20000));
    EXPECT_EQ(copy.exitStatus(), 0);

    // the names of the chosen devices are what is stored
    const auto settings = TempFolder::readFile(app.settingsFile());
    EXPECT_NE(settings.find("name=\"MIDIIn\" val=\"Keys B\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("name=\"MIDIOut\" val=\"Synth A\""), std::string::npos) << settings;
}

TEST(PortModeProgram, ASysExLongerThanOneReadFromThePeerReachesTheDeviceWhole)
{
    SequencerControl sequencer;
    ASSERT_TRUE(sequencer.plug("Keys", Device::input));
    ASSERT_TRUE(sequencer.plug("Synth", Device::output));

    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    AppUnderTest app;
    auto& copy = app.start(display.displayName(), sequencer.childEnvironment());
    ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: MidiInput [Keys]")) << app.outputOf(0);
    ASSERT_TRUE(sequencer.waitForConnections("Synth", 1));

    ScriptedPeer peer;
    ASSERT_TRUE(peer.announceUntilAccepted());

    // more than the relay takes in one read
    Bytes dump(20000);
    for (size_t i = 0; i < dump.size(); ++i)
        dump[i] = static_cast<unsigned char>((i * 5 + 3) & 0x7f);
    dump.front() = 0xf0;
    dump.back() = 0xf7;
    ASSERT_TRUE(peer.send(dump));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth", dump.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth"), dump);

    copy.signal(SIGTERM);
    ASSERT_TRUE(copy.waitForExit(20000));
    EXPECT_EQ(copy.exitStatus(), 0);
}
