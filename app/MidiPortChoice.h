#pragma once

#include <juce_core/juce_core.h>

// The device the user chose for one side of the MIDI side, by name, kept while the device
// is away. A name from the settings file is looked up as part of a device name, as at
// every start, until a device has it; from then on, as after a pick, the choice is that
// device's full name and no other device is taken in its place. Nothing stored (a first
// start) chooses the first device there is.
class MidiPortChoice
{
public:
    MidiPortChoice() = default;

    static MidiPortChoice stored(const juce::String& name);
    static MidiPortChoice picked(const juce::String& name);

    // The position of the chosen device among the device names, -1 when it is away. A
    // stored name found becomes the full name of the device that has it.
    int findIn(const juce::StringArray& deviceNames);

    const juce::String& name() const { return deviceName; }

private:
    MidiPortChoice(const juce::String& name, bool partOfName);

    juce::String deviceName;
    bool matchesPartOfName = true;
};
