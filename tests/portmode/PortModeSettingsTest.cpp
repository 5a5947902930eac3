/*
 * Checks which MIDI ports the names in the settings file select when StoredSettings is built, and
 * which names the file holds once that object is gone. A case plugs in its devices and writes the
 * file before it builds the settings, because both are the starting state under test. One stored
 * name serves for input and output alike, so a row of the table covers both directions.
 */
#include "app/AppFixture.h"
#include "alsaseq/SequencerControl.h"
#include "app/StoredSettings.h"

#include <juce_data_structures/juce_data_structures.h>

#include <sys/stat.h>

namespace
{
using Device = SequencerControl::Device;

struct NameMatch
{
    const char* name;
    std::vector<std::string> devices; // inputs and outputs alike
    std::string stored;
    int index;               // the MIDI port index it gives; -1: it waits for its device
    std::string writtenBack; // at shut-down
};

class StoredNamesAgainstDevices : public AppFixture, public testing::WithParamInterface<NameMatch>
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        sequencer.useInThisProcess();
    }

    void store(const std::string& input, const std::string& output) const
    {
        // The result is ignored, since mkdir also fails when the folder is already there.
        mkdir((home.path() + "/Zorv").c_str(), 0755);
        // The names go into the XML unescaped, so a case must not store quotes, ampersands or
        // angle brackets.
        TempFolder::writeFile(settingsFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                              "  <VALUE name=\"MIDIIn\" val=\"" + input + "\"/>\n"
                                              "  <VALUE name=\"MIDIOut\" val=\"" + output + "\"/>\n</PROPERTIES>\n");
    }

    juce::String storedValue(const char* key) const
    {
        juce::PropertiesFile::Options options;
        // A new PropertiesFile reads from disk, so the check sees what was really saved.
        juce::PropertiesFile file(juce::File(settingsFile()), options);
        return file.getValue(key);
    }

    SequencerControl sequencer;
};
} // namespace

TEST_P(StoredNamesAgainstDevices, AreMatchedAsPartOfADeviceNameAndKeptWhenNoneHasThem)
{
    const auto& match = GetParam();
    // The order of plugging matters, as the expected index is the position in this list.
    for (const auto& device : match.devices)
        ASSERT_TRUE(sequencer.plug(device, Device::both));
    store(match.stored, match.stored);

    auto settings = std::make_unique<StoredSettings>();
    int input = -1;
    int output = -1;
    app().getMIDIPorts(&input, &output);
    EXPECT_EQ(input, match.index);
    EXPECT_EQ(output, match.index);

    // The file is read only after this, since the write-back is expected at destruction.
    settings.reset();
    EXPECT_EQ(storedValue("MIDIIn").toStdString(), match.writtenBack);
    EXPECT_EQ(storedValue("MIDIOut").toStdString(), match.writtenBack);
}

// "Synth" is part of both "Synth A" (1) and "Synth B" (2), so index 1 is expected and the full
// name replaces the stored part.
INSTANTIATE_TEST_SUITE_P(Cases, StoredNamesAgainstDevices, testing::Values(
    NameMatch { "PartOfALongerName", { "Drum Pad", "USB Keys 1" }, "Keys", 1, "USB Keys 1" },
    NameMatch { "FirstOfSeveralMatches", { "Pad", "Synth A", "Synth B" }, "Synth", 1, "Synth A" },
    NameMatch { "TheWholeName", { "Pad", "Synth A", "Synth B" }, "Synth B", 2, "Synth B" },
    NameMatch { "OtherLetterCaseMatchesNothing", { "Drum Pad", "USB Keys 1" }, "usb keys", -1, "usb keys" },
    NameMatch { "NoMatchWaitsForTheDevice", { "Drum Pad", "USB Keys 1" }, "Gone", -1, "Gone" },
    NameMatch { "NoDevicesAtAll", {}, "Gone", -1, "Gone" },
    NameMatch { "NothingStoredTakesTheFirstDevice", { "Drum Pad", "USB Keys 1" }, "", 0, "Drum Pad" }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });
