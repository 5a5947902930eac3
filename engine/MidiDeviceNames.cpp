#include "engine/MidiDeviceNames.h"

namespace
{
juce::StringArray namesOf(const juce::Array<juce::MidiDeviceInfo>& devices)
{
    juce::StringArray names;
    for (const auto& device : devices)
        names.add(device.name);
    return names;
}
} // namespace

juce::StringArray MidiDeviceNames::inputs()
{
    return namesOf(juce::MidiInput::getAvailableDevices());
}

juce::StringArray MidiDeviceNames::outputs()
{
    return namesOf(juce::MidiOutput::getAvailableDevices());
}
