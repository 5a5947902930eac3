/*
 * Carries the application object's shared state in from an XML settings file at construction and
 * back out at destruction. reload puts the window rectangle, adapter slot and MIDI choices into
 * the application object and turns the choices into port indices. updateGlobalProps gathers the
 * same values again, and flush then saves them. All of it goes through
 * ZorvMIDITNVApplication::get(), so the application object has to outlive the store.
 */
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

    // Deletes the file object of an earlier call, so that the new one is again element 0, which
    // updateGlobalProps relies on.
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
    // A value outside the eight slots, such as the default -1 or a stored 9, leaves adapterIndex
    // unchanged.
    if (adapter >= 0 && adapter <= 7)
        app.adapterIndex = adapter;

    auto& input = app.midiInChoice();
    auto& output = app.midiOutChoice();
    input = MidiPortChoice::stored(file.getValue(midiInKey, juce::String()));
    output = MidiPortChoice::stored(file.getValue(midiOutKey, juce::String()));
    app.setMIDIPorts(input.findIn(inputs), output.findIn(outputs));
}

void StoredSettings::flush()
{
    updateGlobalProps();
    for (int i = settingsFiles.size(); --i >= 0;)
        settingsFiles.getUnchecked(i)->saveIfNeeded();
}

void StoredSettings::updateGlobalProps()
{
    auto& file = *settingsFiles.getUnchecked(0);
    auto& app = ZorvMIDITNVApplication::get();

    file.setValue(adapterKey, juce::var(app.adapterIndex));

    // the chosen names, also of a device that is away now
    file.setValue(midiInKey, juce::var(app.midiInChoice().name()));
    file.setValue(midiOutKey, juce::var(app.midiOutChoice().name()));

    // Without a window the key keeps the rectangle read from the file.
    if (gpMainAppWindow != nullptr)
        file.setValue(windowPositionKey, juce::var(gpMainAppWindow->getBounds().toString()));
}
