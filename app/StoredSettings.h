#pragma once

#include <juce_data_structures/juce_data_structures.h>

// Carries the chosen adapter, the names of the chosen MIDI input and output and the
// window rectangle from one run to the next: read once when created, written once
// when deleted.
class StoredSettings
{
public:
    StoredSettings();
    ~StoredSettings();

    StoredSettings(const StoredSettings&) = delete;
    StoredSettings& operator=(const StoredSettings&) = delete;

    void reload();
    void flush();
    void updateGlobalProps();

private:
    // One file object, the settings file, at element 0.
    juce::OwnedArray<juce::PropertiesFile> settingsFiles;
};
