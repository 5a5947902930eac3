#include "alsaseq/SequencerControl.h"
#include "app/XWindowProbe.h"
#include "support/AppUnderTest.h"
#include "support/Eventually.h"
#include "support/ScriptedPeer.h"
#include "support/SettingsFileValues.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace
{
using Bytes = std::vector<unsigned char>;
using Device = SequencerControl::Device;
using Names = std::vector<std::string>;

// The real program with the sequencer stand-in loaded, as a Linux user runs it in port mode.
class PortModeProgram : public testing::Test
{
protected:
    // Plugs the devices in, then starts the program under an X server of its own.
    ChildProcess& start(const Names& inputs, const Names& outputs)
    {
        for (const auto& name : inputs)
            EXPECT_TRUE(sequencer.plug(name, Device::input)) << name;
        for (const auto& name : outputs)
            EXPECT_TRUE(sequencer.plug(name, Device::output)) << name;
        EXPECT_TRUE(display.running());
        return app.start(display.displayName(), sequencer.childEnvironment());
    }

    SequencerControl sequencer;
    XvfbDisplay display;
    AppUnderTest app;
};
} // namespace

TEST_F(PortModeProgram, ListsTheDevicesAndRelaysBetweenThemAndAPeer)
{
    auto& copy = start({ "Keys A", "Keys B" }, { "Synth A", "Synth B" });
    XWindowProbe probe(display.displayName());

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

TEST_F(PortModeProgram, ASysExLongerThanOneReadFromThePeerReachesTheDeviceWhole)
{
    auto& copy = start({ "Keys" }, { "Synth" });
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

TEST_F(PortModeProgram, AStoredInputAwayAtTheStartIsOpenedOncePluggedInWhileTheOutputRelays)
{
    mkdir((app.homeFolder() + "/Zorv").c_str(), 0755);
    TempFolder::writeFile(app.settingsFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                              "  <VALUE name=\"MIDIIn\" val=\"Keys A\"/>\n"
                                              "  <VALUE name=\"MIDIOut\" val=\"Synth A\"/>\n</PROPERTIES>\n");
    auto& copy = start({ "Keys B" }, { "Synth A" });
    ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: MidiOutput [Synth A]")) << app.outputOf(0);
    EXPECT_TRUE(app.waitForOutput(0, "ZorvTarvane: MidiInput::openDevice FAILED!")) << app.outputOf(0);
    EXPECT_EQ(sequencer.connections("Keys B"), 0) << "opened in place of the stored input";

    // the output relays while the input is away
    ScriptedPeer peer;
    ASSERT_TRUE(peer.announceUntilAccepted());
    const Bytes fromPeer { 0x90, 0x3c, 0x7f };
    ASSERT_TRUE(peer.send(fromPeer));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", fromPeer.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), fromPeer);

    // within a tick of the device timer, and one more for a late one
    ASSERT_TRUE(sequencer.plug("Keys A", Device::input));
    EXPECT_TRUE(sequencer.waitForConnections("Keys A", 1, 2000)) << app.outputOf(0);
    const Bytes fromKeys { 0x90, 0x40, 0x40 };
    ASSERT_TRUE(sequencer.feed("Keys A", fromKeys));
    EXPECT_EQ(peer.receive(fromKeys.size()), fromKeys);

    copy.signal(SIGTERM);
    ASSERT_TRUE(copy.waitForExit(20000));
    EXPECT_EQ(copy.exitStatus(), 0);
    const auto values = settingsFileValues(app.settingsFile());
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values[0], (std::pair<std::string, std::string> { "MIDIIn", "Keys A" }));
    EXPECT_EQ(values[1], (std::pair<std::string, std::string> { "MIDIOut", "Synth A" }));
}
