/*
 * Copies device names one for one, repeated names included, from a list fetched on each call, so
 * positions match that list only.
 */
#include "engine/MidiDeviceNames.h"

juce::StringArray MidiDeviceNames::of(const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;
    for (const auto& device : devices)
        names.add(device.name);
    return names;
}

juce::StringArray MidiDeviceNames::inputs()
{
    return of(juce::MidiInput::getAvailableDevices());
}

juce::StringArray MidiDeviceNames::outputs()
{
    return of(juce::MidiOutput::getAvailableDevices());
}
