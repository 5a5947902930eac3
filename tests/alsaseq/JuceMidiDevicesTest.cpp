// The stand-in as JUCE's own MIDI classes see it, in this process.

#include "alsaseq/MidiCollector.h"
#include "alsaseq/SequencerControl.h"

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

namespace
{
using Bytes = std::vector<unsigned char>;
using Device = SequencerControl::Device;

// Keeps JUCE's order, so the comparisons check the order of the devices as well as their names.
std::vector<std::string> namesOf(const juce::Array<juce::MidiDeviceInfo>& list)
{
    std::vector<std::string> names;
    for (const auto& device : list)
        names.push_back(device.name.toStdString());
    return names;
}

std::vector<std::string> identifiersOf(const juce::Array<juce::MidiDeviceInfo>& list)
{
    std::vector<std::string> identifiers;
    for (const auto& device : list)
        identifiers.push_back(device.identifier.toStdString());
    return identifiers;
}

// Needs a length of at least 2, for the opening f0 and the closing f7. The bytes between count up
// and wrap at 0x80, because data bytes must stay below it: index 127 holds 7f and index 128 holds
// 00. A lost or moved piece therefore usually shows in a comparison.
Bytes sysex(size_t length)
{
    Bytes message(length);
    message.front() = 0xf0;
    for (size_t i = 1; i + 1 < length; ++i)
        message[i] = static_cast<unsigned char>(i % 0x80);
    message.back() = 0xf7;
    return message;
}

// Makes one feed out of several messages, so that the receiver has to find the boundaries itself.
Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class AlsaSeqJuceDevices : public testing::Test
{
protected:
    // Runs before each test body, so the controller is linked to this process before JUCE first
    // asks for devices.
    void SetUp() override { sequencer.useInThisProcess(); }

    SequencerControl sequencer;
};

// Each step plugs or removes one device; the lists are read afresh after every step.
struct ListingStep
{
    bool plug;
    std::string name;
    // Used only when plugging; a removal goes by name alone.
    Device kind;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

TEST_F(AlsaSeqJuceDevices, ListsFollowPluggingAndRemoving)
{
    // Nothing is plugged yet, so an entry here would come from outside the test.
    EXPECT_TRUE(juce::MidiInput::getAvailableDevices().isEmpty());
    EXPECT_TRUE(juce::MidiOutput::getAvailableDevices().isEmpty());

    const std::vector<ListingStep> steps {
        { true, "Keys", Device::input, { "Keys" }, {} },
        { true, "Synth", Device::output, { "Keys" }, { "Synth" } },
        { true, "Pad", Device::both, { "Keys", "Pad" }, { "Synth", "Pad" } },
        { false, "Keys", Device::input, { "Pad" }, { "Synth", "Pad" } },
        // the lowest free client number, the one "Keys" had, so it lists first
        { true, "Drums", Device::input, { "Drums", "Pad" }, { "Synth", "Pad" } },
        { false, "Pad", Device::both, { "Drums" }, { "Synth" } },
    };
    for (const auto& step : steps)
    {
        // Names the step in a failure message, which would otherwise show only the loop's line.
        SCOPED_TRACE((step.plug ? "plug " : "remove ") + step.name);
        // A step that fails ends the test, since the lists of the later steps build on it.
        ASSERT_TRUE(step.plug ? sequencer.plug(step.name, step.kind) : sequencer.unplug(step.name));
        EXPECT_EQ(namesOf(juce::MidiInput::getAvailableDevices()), step.inputs);
        EXPECT_EQ(namesOf(juce::MidiOutput::getAvailableDevices()), step.outputs);
    }
    // JUCE names a port by client and port number: "Drums" took client 16, "Synth" has 17.
    EXPECT_EQ(identifiersOf(juce::MidiInput::getAvailableDevices()), std::vector<std::string> { "16-0" });
    EXPECT_EQ(identifiersOf(juce::MidiOutput::getAvailableDevices()), std::vector<std::string> { "17-0" });
}

TEST_F(AlsaSeqJuceDevices, DevicesGoWithTheirController)
{
    {
        // The fixture's own controller outlives this block, and no unplug is called, so the empty
        // lists afterwards can only come from the inner controller's end.
        SequencerControl other;
        other.useInThisProcess();
        ASSERT_TRUE(other.plug("Borrowed", Device::both));
        EXPECT_EQ(namesOf(juce::MidiInput::getAvailableDevices()), std::vector<std::string> { "Borrowed" });
    }
    EXPECT_TRUE(juce::MidiInput::getAvailableDevices().isEmpty());
    EXPECT_TRUE(juce::MidiOutput::getAvailableDevices().isEmpty());
}

struct FeedCase
{
    // Also becomes the end of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* what;
    // Each entry is a separate feed, whereas each entry of expected is one whole message; the two
    // counts may differ.
    std::vector<Bytes> feeds;
    std::vector<Bytes> expected;
};

// GoogleTest finds this by argument type and prints the short name instead of dumping the bytes of
// the case.
void PrintTo(const FeedCase& c, std::ostream* os)
{
    *os << c.what;
}

class AlsaSeqJuceInput : public AlsaSeqJuceDevices, public testing::WithParamInterface<FeedCase>
{
};

// The input at index 1 is opened, so a message from the device at index 0 would show.
TEST_P(AlsaSeqJuceInput, DeliversWhatTheDeviceSends)
{
    // Plugged first so that it takes index 0 and "Keys" lands at index 1.
    ASSERT_TRUE(sequencer.plug("First", Device::input));
    ASSERT_TRUE(sequencer.plug("Keys", Device::both));
    MidiCollector collector;
    auto input = juce::MidiInput::openDevice(juce::MidiInput::getAvailableDevices()[1].identifier, &collector);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->getName(), "Keys");
    input->start();
    // Checked before any feed: only the opened device may have a connection, or the messages below
    // would prove little.
    EXPECT_EQ(sequencer.connections("Keys"), 1);
    EXPECT_EQ(sequencer.connections("First"), 0);

    // No case expects this note-off, so the comparison fails if it reaches the collector.
    ASSERT_TRUE(sequencer.feed("First", { 0x80, 0x10, 0x00 }));
    for (const auto& bytes : GetParam().feeds)
        ASSERT_TRUE(sequencer.feed("Keys", bytes));

    // JUCE delivers input on a thread of its own, so the messages may arrive after the feeds have
    // returned.
    ASSERT_TRUE(collector.waitForMessages(GetParam().expected.size()));
    // Compares the whole list, so an extra, missing, split or reordered message fails.
    EXPECT_EQ(collector.messages(), GetParam().expected);
    input->stop();
}

// The cases cover a plain message, running status, where 7 bytes give three messages of 3 bytes
// each, a message cut in two, a long SysEx, and a 306-byte feed with a SysEx between two notes.
INSTANTIATE_TEST_SUITE_P(Messages, AlsaSeqJuceInput, testing::Values(
    FeedCase { "NoteOn", { { 0x90, 0x3c, 0x64 } }, { { 0x90, 0x3c, 0x64 } } },
    FeedCase { "RunningStatusExpanded", { { 0x90, 0x3c, 0x64, 0x3e, 0x50, 0x40, 0x00 } },
               { { 0x90, 0x3c, 0x64 }, { 0x90, 0x3e, 0x50 }, { 0x90, 0x40, 0x00 } } },
    FeedCase { "MessageSplitOverTwoFeeds", { { 0xb0, 0x07 }, { 0x7f } }, { { 0xb0, 0x07, 0x7f } } },
    FeedCase { "SysExOf4096BytesArrivesWhole", { sysex(4096) }, { sysex(4096) } },
    FeedCase { "SysExBetweenNotes", { joined({ { 0x90, 0x3c, 0x64 }, sysex(300), { 0x80, 0x3c, 0x00 } }) },
               { { 0x90, 0x3c, 0x64 }, sysex(300), { 0x80, 0x3c, 0x00 } } }),
    [](const testing::TestParamInfo<FeedCase>& test) { return std::string(test.param.what); });

// Two outputs are plugged and the second is opened, so bytes sent to the wrong device would show
// up under "Synth".
TEST_F(AlsaSeqJuceDevices, OutputBytesReachTheDevice)
{
    ASSERT_TRUE(sequencer.plug("Synth", Device::output));
    ASSERT_TRUE(sequencer.plug("Pad", Device::both));
    auto output = juce::MidiOutput::openDevice(juce::MidiOutput::getAvailableDevices()[1].identifier);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->getName(), "Pad");

    // Mixes 2-byte and 3-byte messages with a SysEx, and puts two note-ons in a row, where a
    // sender using running status would leave out the second status byte.
    const std::vector<Bytes> messages { { 0x90, 0x3c, 0x64 }, { 0x90, 0x3e, 0x64 }, { 0xb0, 0x07, 0x7f }, { 0xc3, 0x05 },
                                        sysex(1000), { 0xe0, 0x00, 0x40 }, { 0x80, 0x3c, 0x00 } };
    juce::MidiBuffer block;
    Bytes expected;
    for (const auto& message : messages)
    {
        // The number of events so far serves as the position, 0 to 6, which keeps the messages in
        // the listed order.
        block.addEvent(message.data(), static_cast<int>(message.size()), block.getNumEvents());
        expected.insert(expected.end(), message.begin(), message.end());
    }
    output->sendBlockOfMessagesNow(block);

    // Bytes come back to the controller asynchronously, so the test waits for all 1017 of them: 3
    // + 3 + 3 + 2 + 1000 + 3 + 3.
    ASSERT_TRUE(sequencer.waitForBytesSentTo("Pad", expected.size()));
    // The devices' bytes are kept as one stream without message boundaries, hence the joined
    // expectation.
    EXPECT_EQ(sequencer.bytesSentTo("Pad"), expected);
    EXPECT_TRUE(sequencer.bytesSentTo("Synth").empty());
}

// As with a cable pulled: the open ports stay usable, the device leaves the lists, and one
// plugged back in is a new device that nothing is connected to.
TEST_F(AlsaSeqJuceDevices, RemovingAnOpenDevice)
{
    ASSERT_TRUE(sequencer.plug("Keys", Device::input));
    ASSERT_TRUE(sequencer.plug("Synth", Device::output));
    MidiCollector collector;
    auto input = juce::MidiInput::openDevice(juce::MidiInput::getAvailableDevices()[0].identifier, &collector);
    auto output = juce::MidiOutput::openDevice(juce::MidiOutput::getAvailableDevices()[0].identifier);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    input->start();

    // Both ports are still open on JUCE's side at this point, which is the situation under test.
    ASSERT_TRUE(sequencer.unplug("Keys"));
    ASSERT_TRUE(sequencer.unplug("Synth"));
    EXPECT_TRUE(juce::MidiInput::getAvailableDevices().isEmpty());
    EXPECT_TRUE(juce::MidiOutput::getAvailableDevices().isEmpty());
    // Feeding goes by name, and no plugged device has this one any more.
    EXPECT_FALSE(sequencer.feed("Keys", { 0x90, 0x3c, 0x64 }));
    // No result is checked; the call only has to return although its device is gone.
    output->sendMessageNow(juce::MidiMessage::noteOn(1, 60, 0.5f));

    ASSERT_TRUE(sequencer.plug("Keys", Device::input));
    EXPECT_EQ(namesOf(juce::MidiInput::getAvailableDevices()), std::vector<std::string> { "Keys" });
    // back at its old client number, as a card gets its old card number: name and identifier
    // are all JUCE tells of a device, and neither tells it from the one that went
    EXPECT_EQ(identifiersOf(juce::MidiInput::getAvailableDevices()), std::vector<std::string> { input->getIdentifier().toStdString() });
    // The input opened earlier still exists, yet it must not be attached to the new device just
    // because name and identifier match.
    EXPECT_EQ(sequencer.connections("Keys"), 0);
    input->stop();
}
} // namespace
