/*
 * Tests the relay between MIDI ports and a network peer, with virtual sequencer devices in place
 * of hardware. Tests start the engine with an input and an output index, feed events to the Keys
 * devices and read them at a ScriptedPeer, or send bytes from the peer and look at what the Synth
 * devices got. Input from a device passes through a queue limited to 4095 bytes; bytes from the
 * peer are assembled into whole messages before they go out. Since both ways run in the
 * background, tests wait for connections, arrivals or pauses before they take the next step.
 */
#include "RelayTestSupport.h"

#include "alsaseq/Sequencer.h"
#include "alsaseq/SequencerControl.h"

namespace
{
using Bytes = std::vector<unsigned char>;

// Builds a SysEx of exactly the given length, F0 and F7 included; the length must be at least 2.
// The mask keeps the data bytes below 0x80, so none of them reads as a status. They run 8, 15, 22
// and so on and repeat after 128 bytes, so a lost or moved piece shows.
Bytes sysex(size_t length)
{
    Bytes message(length);
    for (size_t i = 0; i < length; ++i)
        message[i] = static_cast<unsigned char>((i * 7 + 1) & 0x7f);
    message.front() = 0xf0;
    message.back() = 0xf7;
    return message;
}

// The peer's stream cut into pieces, and what the device is to receive of it.
struct Cut
{
    const char* name;
    std::vector<Bytes> pieces;
    // May differ from the pieces joined together: running status gets its status byte back, and a
    // clock comes before the message it interrupted.
    Bytes atDevice;
};
} // namespace

// The engine in port mode with virtual MIDI devices, through JUCE's real MIDI code.
class PortMode : public RelayFixture
{
protected:
    // Plugs the devices in before a test starts the engine. In the tests index 0 then means the A
    // device and index 1 the B device, while index 2 names none.
    void SetUp() override
    {
        RelayFixture::SetUp();
        sequencer.useInThisProcess();
        for (const auto* name : { "Keys A", "Keys B" })
            ASSERT_TRUE(sequencer.plug(name, SequencerControl::Device::input));
        for (const auto* name : { "Synth A", "Synth B" })
            ASSERT_TRUE(sequencer.plug(name, SequencerControl::Device::output));
    }

    // Stops the engine first, while the sequencer and its devices still exist.
    void TearDown() override
    {
        stopEngine();
        RelayFixture::TearDown();
    }

    // The queue holds what the input callback added: wait until JUCE's reader has taken
    // every event fed and come back for more, so that each callback has run.
    static void letMIDIArrive() { ASSERT_TRUE(pumpUntil([] { return Sequencer::instance().inputTaken(); })); }

    // A pass of the relay takes whatever has arrived; a piece sent after this pause comes
    // in another read than the one before it.
    static void waitLongerThanAPass() { pumpUntil([] { return false; }, 100); }

    // The device's bytes after the first `count`. If fewer have come, the result is empty, so a
    // wait that failed ends in a failed comparison and not in an invalid range.
    Bytes sentToSynthASince(size_t count) const
    {
        const auto all = sequencer.bytesSentTo("Synth A");
        return count < all.size() ? Bytes(all.begin() + static_cast<long>(count), all.end()) : Bytes {};
    }

    SequencerControl sequencer;
};

TEST_F(PortMode, OpensClosesAndReopensAtTheChosenIndices)
{
    startPortMode(1, 1);
    EXPECT_EQ(countOf("MidiOutput [Synth B]"), 1u);
    EXPECT_EQ(countOf("MidiInput [Keys B]"), 1u);
    EXPECT_TRUE(sequencer.waitForConnections("Keys B", 1));
    EXPECT_TRUE(sequencer.waitForConnections("Synth B", 1));
    EXPECT_EQ(sequencer.connections("Keys A"), 0);
    EXPECT_EQ(sequencer.connections("Synth A"), 0);

    // The first index is the input and the second the output: the input moves from Keys B to Keys
    // A, while the output is opened at Synth B again.
    app.setMIDIPorts(0, 1);
    EXPECT_TRUE(engine->MIDIPortsChanged());
    EXPECT_TRUE(sequencer.waitForConnections("Keys A", 1));
    EXPECT_TRUE(sequencer.waitForConnections("Keys B", 0));
    EXPECT_TRUE(sequencer.waitForConnections("Synth B", 1));

    EXPECT_TRUE(engine->MIDIClosePorts());
    for (const auto* name : { "Keys A", "Keys B", "Synth A", "Synth B" })
        EXPECT_TRUE(sequencer.waitForConnections(name, 0)) << name;
}

TEST_F(PortMode, RelaysBetweenTheChosenDevicesAndThePeer)
{
    startPortMode(1, 0);
    // The event fed below needs a receiver, so the engine's input has to be connected to the
    // device first.
    ASSERT_TRUE(sequencer.waitForConnections("Keys B", 1));
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    const Bytes noteOn { 0x90, 0x3c, 0x7f };
    ASSERT_TRUE(sequencer.feed("Keys B", noteOn));
    EXPECT_EQ(receive(peer, noteOn.size()), noteOn);

    // one block from the peer, several messages, out as it came
    const Bytes block { 0x80, 0x3c, 0x00, 0xb0, 0x07, 0x64, 0xc0, 0x05 };
    ASSERT_TRUE(peer.send(block));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", block.size()));
    // Three messages of 3, 3 and 2 bytes come out in order as the same 8 bytes.
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), block);
    EXPECT_TRUE(sequencer.bytesSentTo("Synth B").empty());
}

TEST_F(PortMode, MIDIWithoutAConnectionWaitsInTheQueueUpTo4095Bytes)
{
    startPortMode();
    ASSERT_TRUE(sequencer.waitForConnections("Keys A", 1));

    // 1365 notes fill the queue's 4095 bytes; the next one does not fit and is dropped whole
    Bytes expected;
    for (int i = 0; i < 1366; ++i)
    {
        // The key repeats after 128 notes and the velocity after 126, so the pair repeats only
        // after 8064 and all 1366 notes differ. The velocity runs from 1 to 126 and so is not 0,
        // which would mean note off.
        const Bytes note { 0x90, static_cast<unsigned char>(i & 0x7f), static_cast<unsigned char>(1 + i % 126) };
        ASSERT_TRUE(sequencer.feed("Keys A", note));
        if (i < 1365)
            expected.insert(expected.end(), note.begin(), note.end());
    }
    // Must come before the peer connects. With a connection the relay would empty the queue while
    // it is being filled, and the last note could fit.
    letMIDIArrive();

    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    EXPECT_EQ(receive(peer, expected.size()), expected);
    // The 1366th note would need bytes 4096 to 4098. Nothing more arrives within 300 ms, not even
    // a part of it.
    EXPECT_TRUE(receive(peer, 1, 300).empty());
}

TEST_F(PortMode, ASysExThatNeverFitsIsDroppedWholeWhileLaterMessagesPass)
{
    startPortMode();
    ASSERT_TRUE(sequencer.waitForConnections("Keys A", 1));
    const Bytes before { 0xc0, 0x01 };
    const Bytes after { 0x90, 0x40, 0x40 };
    ASSERT_TRUE(sequencer.feed("Keys A", before));
    // One byte more than the queue can hold even when empty, so waiting for room would not help.
    ASSERT_TRUE(sequencer.feed("Keys A", sysex(4096)));
    ASSERT_TRUE(sequencer.feed("Keys A", after));
    letMIDIArrive();

    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    // 2 and 3 bytes: the messages around the dropped one arrive in order with nothing between
    // them.
    EXPECT_EQ(receive(peer, 5), (Bytes { 0xc0, 0x01, 0x90, 0x40, 0x40 }));
    EXPECT_TRUE(receive(peer, 1, 300).empty());

    // a SysEx that fits goes through whole
    const auto fits = sysex(4000);
    ASSERT_TRUE(sequencer.feed("Keys A", fits));
    EXPECT_EQ(receive(peer, fits.size()), fits);
}

TEST_F(PortMode, AReopenEmptiesTheQueue)
{
    startPortMode();
    ASSERT_TRUE(sequencer.waitForConnections("Keys A", 1));
    ASSERT_TRUE(sequencer.feed("Keys A", { 0x90, 0x30, 0x30 }));
    // The note has to be in the queue before the reopen. If it arrived later, it would rightly be
    // relayed and the test would fail.
    letMIDIArrive();
    ASSERT_TRUE(engine->MIDIPortsChanged());
    ASSERT_TRUE(sequencer.waitForConnections("Keys A", 1));

    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    EXPECT_TRUE(receive(peer, 1, 300).empty());
    // Shows that the new opening relays, so the silence above came from the emptied queue and not
    // from a dead input.
    ASSERT_TRUE(sequencer.feed("Keys A", { 0x90, 0x31, 0x31 }));
    EXPECT_EQ(receive(peer, 3), (Bytes { 0x90, 0x31, 0x31 }));
}

TEST_F(PortMode, AnOutputThatCannotBeOpenedLeavesTheInputRelayingAlone)
{
    // There is no output at index 2, so that side fails while the input at index 0 opens.
    startPortMode(0, 2);
    EXPECT_EQ(countOf("MidiOutput::openDevice FAILED!"), 1u);
    EXPECT_EQ(countOf("MidiInput [Keys A]"), 1u);
    EXPECT_TRUE(sequencer.waitForConnections("Keys A", 1));
    EXPECT_FALSE(engine->MIDIPortsChanged()) << "an opening without its output reports the failure";

    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    const Bytes before { 0x90, 0x3c, 0x7f };
    ASSERT_TRUE(sequencer.feed("Keys A", before));
    EXPECT_EQ(receive(peer, before.size()), before);

    // what the peer sends has nowhere to go and is dropped; the input goes on
    ASSERT_TRUE(peer.send({ 0x90, 0x3e, 0x7f }));
    // Gives the relay time to read the peer's note and drop it before the input is tried again.
    waitLongerThanAPass();
    const Bytes after { 0x80, 0x3c, 0x00 };
    ASSERT_TRUE(sequencer.feed("Keys A", after));
    EXPECT_EQ(receive(peer, after.size()), after);
    for (const auto* name : { "Synth A", "Synth B" })
        EXPECT_TRUE(sequencer.bytesSentTo(name).empty()) << name;
}

TEST_F(PortMode, AnInputThatCannotBeOpenedLeavesTheOutputRelayingAlone)
{
    // The mirror case: no input at index 2, and the output at index 1 opens.
    startPortMode(2, 1);
    EXPECT_EQ(countOf("MidiOutput [Synth B]"), 1u);
    EXPECT_EQ(countOf("MidiInput::openDevice FAILED!"), 1u);
    EXPECT_TRUE(sequencer.waitForConnections("Synth B", 1));

    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    const Bytes note { 0x90, 0x3c, 0x7f };
    ASSERT_TRUE(peer.send(note));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth B", note.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth B"), note);

    // Closing reports success although only the output was open.
    EXPECT_TRUE(engine->MIDIClosePorts());
    EXPECT_TRUE(pumpUntil([&] { return sequencer.connections("Synth B") == 0; }));
}

TEST_F(PortMode, MessagesCutAcrossReadsReachTheDeviceWhole)
{
    startPortMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    // The rows share one connection, so the assembler's state runs on from row to row. Each row
    // therefore starts with a status byte. In the last one, 00 still belongs to the SysEx, 80
    // abandons it, and the final 00 completes 80 3e 00.
    const std::vector<Cut> cuts {
        { "a note cut after its status", { { 0x90 }, { 0x3e, 0x7f } }, { 0x90, 0x3e, 0x7f } },
        { "a note cut after its key", { { 0x90, 0x3e }, { 0x7f } }, { 0x90, 0x3e, 0x7f } },
        { "running status in the next piece",
          { { 0x90, 0x40, 0x7f }, { 0x41, 0x7f, 0x42, 0x7f } },
          { 0x90, 0x40, 0x7f, 0x90, 0x41, 0x7f, 0x90, 0x42, 0x7f } },
        { "a SysEx cut in two", { { 0xf0, 0x7e, 0x7f, 0x06 }, { 0x01, 0xf7 } }, { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 } },
        { "a clock inside a cut note", { { 0xb0, 0x07 }, { 0xf8 }, { 0x64 } }, { 0xf8, 0xb0, 0x07, 0x64 } },
        { "a SysEx cut off by a note", { { 0xf0, 0x43, 0x12 }, { 0x00, 0x80, 0x3e }, { 0x00 } }, { 0x80, 0x3e, 0x00 } },
    };
    // The number of bytes the device had received before the current row.
    size_t before = 0;
    for (const auto& cut : cuts)
    {
        SCOPED_TRACE(cut.name);
        for (const auto& piece : cut.pieces)
        {
            ASSERT_TRUE(peer.send(piece));
            // Keeps the pieces in separate reads; sent back to back they could arrive joined, and
            // the cut would not be tested.
            waitLongerThanAPass();
        }
        EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", before + cut.atDevice.size(), 3000));
        EXPECT_EQ(sentToSynthASince(before), cut.atDevice);
        // Taken from the real count and not from the expected one, so a wrong row does not shift
        // the comparison of the rows after it.
        before = sequencer.bytesSentTo("Synth A").size();
    }
}

TEST_F(PortMode, ASysExLongerThanOneReadReachesTheDeviceWhole)
{
    startPortMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    // The queue limit of 4095 bytes holds for input from a device. In this direction a message of
    // 20000 bytes has to pass whole.
    const auto dump = sysex(20000);
    ASSERT_TRUE(peer.send(dump));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", dump.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), dump);
}

TEST_F(PortMode, ASysExIsHeldWholeUpTo64KBAndDroppedWholeBeyond)
{
    startPortMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    // The limit counts F0 and F7, so exactly 65536 bytes still pass.
    const auto longest = sysex(65536);
    ASSERT_TRUE(peer.send(longest));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", longest.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), longest);

    // nothing of the longer one reaches the device, and what follows it still does
    const Bytes after { 0x90, 0x3e, 0x7f };
    // 65537 bytes, one over the limit.
    ASSERT_TRUE(peer.send(sysex(longest.size() + 1)));
    ASSERT_TRUE(peer.send(after));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", longest.size() + after.size()));
    // The first 65536 bytes are the SysEx that passed, so the note has to follow them directly.
    EXPECT_EQ(sentToSynthASince(longest.size()), after);
    // the line follows the read that completed the drop, which may hold the next note too
    EXPECT_TRUE(waitForMessage("SysEx message longer than 65536 bytes dropped!"));
    // One line for the whole message, not one for each read that carried a part of it.
    EXPECT_EQ(countOf("SysEx message longer than 65536 bytes dropped!"), 1u);
}

TEST_F(PortMode, AHalfMessageFromAPeerThatWentAwayIsNotCompletedByTheNext)
{
    startPortMode();
    ScriptedPeer first;
    ASSERT_TRUE(connect(first));
    ASSERT_TRUE(first.send({ 0x90, 0x3e }));
    waitLongerThanAPass();
    first.close();
    // The second "[0]" line means that the relay has left the first connection and listens again.
    ASSERT_TRUE(waitForMessage("Waiting for message from client... [0]", 2));

    // its data bytes would complete the first peer's note, and then run on in its status
    ScriptedPeer next("127.0.0.3");
    ASSERT_TRUE(connect(next));
    // With 90 3e still held, these bytes would give 90 3e 7f and then 90 41 7f. They must count as
    // stray data of a new connection.
    ASSERT_TRUE(next.send({ 0x7f, 0x41, 0x7f }));
    waitLongerThanAPass();
    const Bytes note { 0x90, 0x40, 0x7f };
    ASSERT_TRUE(next.send(note));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", note.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), note);
}

TEST_F(PortMode, AReopenForgetsAHalfMessage)
{
    startPortMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    // the clock inside the SysEx goes out at once: once it is there, the relay holds the rest
    ASSERT_TRUE(peer.send({ 0xf0, 0x7e, 0x7f, 0xf8 }));
    ASSERT_TRUE(sequencer.waitForBytesSentTo("Synth A", 1));
    // Reopens the MIDI side in the middle of the SysEx while the peer's connection stays up.
    ASSERT_TRUE(engine->MIDIPortsChanged());

    // Would have completed the SysEx held before the reopen; now these bytes lead to nothing.
    ASSERT_TRUE(peer.send({ 0x06, 0x01, 0xf7 }));
    waitLongerThanAPass();
    const Bytes note { 0x90, 0x40, 0x7f };
    ASSERT_TRUE(peer.send(note));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", 1 + note.size()));
    // The clock from before the reopen and the note from after it, 1 + 3 bytes, with nothing of
    // the SysEx between.
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), (Bytes { 0xf8, 0x90, 0x40, 0x7f }));
}
