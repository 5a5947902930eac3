#include "app/StoredSettings.h"

#include "app/MainAppWindow.h"
#include "app/ZorvMIDITNVApplication.h"
#include "engine/MidiDeviceNames.h"

namespace
{
const char* const adapterKey = "Adapter";
const char* const midiInKey = "MIDIIn";
const char* const midiOutKey = "MIDIOut";
const char* const windowPositionKey = "WindowPosition";

juce::PropertiesFile* createPropsFile(const juce::String& name)
{
    return new juce::PropertiesFile(ZorvMIDITNVApplication::get().getPropertyFileOptionsFor(name));
}

// The first device whose name contains the stored one; 0 when none does.
int portIndexFor(const juce::StringArray& deviceNames, const juce::String& storedName)
{
    if (storedName.isEmpty())
        return 0;
    for (int i = 0; i < deviceNames.size(); ++i)
        if (deviceNames[i].contains(storedName))
            return i;
    return 0;
}
} // namespace

StoredSettings::StoredSettings()
{
    reload();
}

StoredSettings::~StoredSettings()
{
    flush();
}

void StoredSettings::reload()
{
    const auto inputs = MidiDeviceNames::inputs();
    const auto outputs = MidiDeviceNames::outputs();

    settingsFiles.clear();
    settingsFiles.add(createPropsFile("ZorvTarvane"));
    auto& file = *settingsFiles.getUnchecked(0);
    auto& app = ZorvMIDITNVApplication::get();

    const auto position = file.getValue(windowPositionKey, juce::String());
    if (position.isNotEmpty())
    {
        auto rectangle = juce::Rectangle<int>::fromString(position);
        app.setWindowPosition(&rectangle);
    }

    const int adapter = file.getIntValue(adapterKey, -1);
    if (adapter >= 0 && adapter <= 7)
        app.adapterIndex = adapter;

    const auto inputName = file.getValue(midiInKey, juce::String());
    const auto outputName = file.getValue(midiOutKey, juce::String());
    app.setMIDIPorts(portIndexFor(inputs, inputName), portIndexFor(outputs, outputName));
}

void StoredSettings::flush()
{
    updateGlobalProps();
    for (int i = settingsFiles.size(); --i >= 0;)
        settingsFiles.getUnchecked(i)->saveIfNeeded();
}

void StoredSettings::updateGlobalProps()
{
    const auto inputs = MidiDeviceNames::inputs();
    const auto outputs = MidiDeviceNames::outputs();
    auto& file = *settingsFiles.getUnchecked(0);
    auto& app = ZorvMIDITNVApplication::get();

    file.setValue(adapterKey, juce::var(app.adapterIndex));

    int inputIndex = 0;
    int outputIndex = 0;
    app.getMIDIPorts(&inputIndex, &outputIndex);
    file.setValue(midiInKey, juce::var(inputs[inputIndex]));
    file.setValue(midiOutKey, juce::var(outputs[outputIndex]));

    if (gpMainAppWindow != nullptr)
        file.setValue(windowPositionKey, juce::var(gpMainAppWindow->getBounds().toString()));
}
