/*
 * Reads a JUCE properties file as XML and returns its VALUE elements as name and value pairs,
 * duplicates included.
 */
#include "support/SettingsFileValues.h"

#include <juce_core/juce_core.h>

SettingsValues settingsFileValues(const std::string& path)
{
    SettingsValues values;
    const auto xml = juce::XmlDocument::parse(juce::File(path));
    // parse gives null for a missing or malformed file.
    if (xml == nullptr || !xml->hasTagName("PROPERTIES"))
        return values;
    for (auto* element : xml->getChildWithTagNameIterator("VALUE"))
        values.emplace_back(element->getStringAttribute("name").toStdString(),
                            element->getStringAttribute("val").toStdString());
    return values;
}
