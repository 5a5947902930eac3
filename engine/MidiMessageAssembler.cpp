#include "engine/MidiMessageAssembler.h"

#include <juce_audio_basics/midi/juce_MidiDataConcatenator.h>

namespace
{
constexpr uint8_t endOfSysEx = 0xf7;

bool isStatus(uint8_t byte) { return byte >= 0x80; }
bool isRealTime(uint8_t byte) { return byte >= 0xf8; }
} // namespace

// The concatenator's callback for one push: complete messages go to the sink, the size of
// a SysEx it still holds open is noted.
struct MidiMessageAssembler::Receiver
{
    MidiMessageAssembler& assembler;
    const Sink& sink;
    int dropped = 0;

    void handleIncomingMidiMessage(MidiMessageAssembler*, const juce::MidiMessage& message)
    {
        if (message.isSysEx() && message.getRawDataSize() > assembler.maxSysExSize)
            ++dropped;
        else
            sink(message);
    }

    void handlePartialSysexMessage(MidiMessageAssembler*, const juce::uint8*, int size, double)
    {
        assembler.heldSysExSize = size;
    }
};

MidiMessageAssembler::MidiMessageAssembler(int maxSize)
    : concatenator(std::make_unique<juce::MidiDataConcatenator>(maxSize)),
      maxSysExSize(maxSize)
{
}

MidiMessageAssembler::~MidiMessageAssembler() = default;

// The concatenator is given runs that each begin at a status byte, so that this can first
// settle what that byte does to what is held. Left to itself the concatenator takes FF for
// the start of a message and F9 or FD for the end of a SysEx, glues an F7 that ends no
// SysEx to the message it holds, and, when a status byte cuts a SysEx off, reads the
// message that follows from the rest of the block only, filling what is missing with zeros.
int MidiMessageAssembler::push(const uint8_t* bytes, int count, const Sink& sink)
{
    Receiver receiver { *this, sink };
    int runStart = 0;
    for (int i = 0; i < count; ++i)
    {
        if (!isStatus(bytes[i]))
            continue;
        feed(bytes + runStart, i - runStart, receiver);
        runStart = settledOnItsOwn(bytes[i], sink) ? i + 1 : i;
    }
    feed(bytes + runStart, count - runStart, receiver);
    return receiver.dropped;
}

bool MidiMessageAssembler::settledOnItsOwn(uint8_t status, const Sink& sink)
{
    if (isRealTime(status))
    {
        // allowed between any two bytes: it waits for nothing and interrupts nothing
        sink(juce::MidiMessage(status, 0.0));
        return true;
    }
    if (status == endOfSysEx && heldSysExSize == 0)
    {
        // ends no SysEx, but as a status byte it still ends the message and running status
        reset();
        return true;
    }
    // any other status byte cuts an open SysEx off
    if (status != endOfSysEx && heldSysExSize > 0)
        reset();
    return false;
}

void MidiMessageAssembler::feed(const uint8_t* bytes, int count, Receiver& receiver)
{
    if (count <= 0)
        return;

    // noted again by the receiver when the SysEx is still open after these bytes
    heldSysExSize = 0;
    concatenator->pushMidiData(bytes, count, 0.0, this, receiver);
    if (heldSysExSize > maxSysExSize)
    {
        // The rest of it comes as data bytes without a status, which the concatenator drops.
        reset();
        ++receiver.dropped;
    }
}

void MidiMessageAssembler::reset()
{
    concatenator->reset();
    heldSysExSize = 0;
}
