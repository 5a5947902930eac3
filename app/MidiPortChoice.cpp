/*
 * Finds a remembered device's position in the current list: a stored name matches by part until
 * its first hit, which narrows it to that device's full name.
 */
#include "app/MidiPortChoice.h"

MidiPortChoice::MidiPortChoice(const juce::String& name, bool partOfName)
    : deviceName(name),
      matchesPartOfName(partOfName)
{
}

MidiPortChoice MidiPortChoice::stored(const juce::String& name)
{
    return { name, true };
}

MidiPortChoice MidiPortChoice::picked(const juce::String& name)
{
    return { name, false };
}

int MidiPortChoice::findIn(const juce::StringArray& deviceNames)
{
    // nothing stored: position 0, also while the list is empty, as on a first start
    if (matchesPartOfName && deviceName.isEmpty() && deviceNames.isEmpty())
        return 0;

    for (int i = 0; i < deviceNames.size(); ++i)
    {
        // An empty stored name is part of any name, so it settles on the first device listed.
        if (matchesPartOfName ? deviceNames[i].contains(deviceName) : deviceNames[i] == deviceName)
        {
            *this = picked(deviceNames[i]);
            return i;
        }
    }
    // The choice stays as it was, so a device that comes back is found again.
    return -1;
}
