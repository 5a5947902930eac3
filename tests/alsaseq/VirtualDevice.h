#pragma once

#include "alsaseq/StoredEvent.h"

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

// The MIDI port of a sound card as the sequencer sees it. Bytes fed to it become events
// through libasound's codec, as a card's bytes do; events sent to it become the bytes the
// card would put on its cable.
class VirtualDevice
{
public:
    // As JUCE lists the device: an input sends to the application, an output receives from it.
    enum class Kind : int32_t
    {
        input = 1,
        output = 2,
        both = 3
    };

    VirtualDevice(std::string name, Kind kind);
    ~VirtualDevice();

    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    const std::string& name() const { return deviceName; }
    bool sends() const { return (static_cast<int32_t>(deviceKind) & static_cast<int32_t>(Kind::input)) != 0; }
    unsigned int capability() const;
    static unsigned int portType();

    // The events the bytes complete; a message split over several feeds completes on the last.
    std::vector<StoredEvent> encode(const std::vector<unsigned char>& bytes);
    // Empty for events that carry no MIDI.
    std::vector<unsigned char> decode(const snd_seq_event_t& event) const;

private:
    std::string deviceName;
    Kind deviceKind;
    snd_midi_event_t* encoder = nullptr;
    snd_midi_event_t* decoder = nullptr;
};
