#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace juce
{
class MidiDataConcatenator;
}

// Turns raw MIDI bytes that arrive in blocks cut anywhere into complete messages, for an
// output that encodes each message it is given on its own and loses whatever a message
// leaves unfinished. What a block leaves unfinished is held until a later block completes
// it; running status carries across blocks; real-time bytes pass at once; a message cut
// off by a status byte is dropped, and so is a SysEx longer than the limit, whole.
class MidiMessageAssembler
{
public:
    using Sink = std::function<void(const juce::MidiMessage&)>;

    // maxSysExSize: the longest SysEx, F0 and F7 included, that is held and passed on.
    explicit MidiMessageAssembler(int maxSysExSize);
    ~MidiMessageAssembler();

    MidiMessageAssembler(const MidiMessageAssembler&) = delete;
    MidiMessageAssembler& operator=(const MidiMessageAssembler&) = delete;

    // Hands each message the bytes complete to sink, in order. Returns the number of SysEx
    // messages dropped for being longer than the limit.
    int push(const uint8_t* bytes, int count, const Sink& sink);
    // Forgets what is held, running status included.
    void reset();

private:
    struct Receiver;

    // Settles what a status byte does to what is held; true when the byte needs nothing more.
    bool settledOnItsOwn(uint8_t status, const Sink& sink);
    void feed(const uint8_t* bytes, int count, Receiver& receiver);

    std::unique_ptr<juce::MidiDataConcatenator> concatenator;
    const int maxSysExSize;
    // Bytes of the SysEx the concatenator holds open, 0 when none.
    int heldSysExSize = 0;
};
