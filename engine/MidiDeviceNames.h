#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

// The names of the system's MIDI inputs and outputs, in the framework's order: a
// device's position in these lists is its MIDI port index.
namespace MidiDeviceNames
{
juce::StringArray of(const juce::Array<juce::MidiDeviceInfo>& devices);
juce::StringArray inputs();
juce::StringArray outputs();
} // namespace MidiDeviceNames
