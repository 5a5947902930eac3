/*
 * Checks how the settings file is read and written back. Constructing a StoredSettings hands the
 * stored values to the application object, and destroying it writes the current ones out, so a
 * test typically fills the file, builds the store, looks at app(), destroys the store and reads
 * the file again. Tests that need a window create it after the store, so that it can take the
 * stored position, and destroy the store while the window still exists. Keys already in the file
 * keep their places, and missing ones are added behind them.
 */
#include "AppFixture.h"

#include "app/MainAppWindow.h"
#include "app/StoredSettings.h"

#include <sys/stat.h>
#include <utime.h>

namespace
{
class StoredSettingsTest : public AppFixture
{
protected:
    // Loads and saves in one go: the constructor reads the file, and reset() runs the destructor,
    // which writes it. No window is created, so there are no bounds to store.
    void startAndQuit()
    {
        auto store = std::make_unique<StoredSettings>();
        store.reset();
    }
};

// The values a quit writes while there are no MIDI devices and no window.
const AppFixture::Values defaultsWithoutWindow { { "Adapter", "-1" }, { "MIDIIn", "" }, { "MIDIOut", "" } };
} // namespace

TEST_F(StoredSettingsTest, FirstStartWithoutFileTakesTheDefaults)
{
    app().adapterIndex = -1;
    // Ports other than the expected 0 show that loading sets them even when there is no file.
    app().setMIDIPorts(4, 5);

    StoredSettings store;

    EXPECT_EQ(app().adapterIndex, -1);
    int in = -9, out = -9;
    app().getMIDIPorts(&in, &out);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(app().windowPosition, juce::Rectangle<int>());
    // The store is still alive here, so this covers loading alone: it must not create the file,
    // which is written when the store is destroyed.
    EXPECT_FALSE(TempFolder::exists(settingsFile()));
}

TEST_F(StoredSettingsTest, QuitWritesTheFourKeysInOrderWithTheWindowsBounds)
{
    ASSERT_TRUE(InProcessDisplay::use());
    auto store = std::make_unique<StoredSettings>();
    gpMainAppWindow = std::make_unique<MainAppWindow>();
    // Sets the top left corner alone; the 300 and 122 expected below are the window's own size.
    gpMainAppWindow->setTopLeftPosition(33, 44);

    // The window must still exist at this point, because the bounds that are written come from it.
    store.reset();

    EXPECT_EQ(storedValues(), (Values { { "Adapter", "-1" },
                                        { "MIDIIn", "" },
                                        { "MIDIOut", "" },
                                        { "WindowPosition", "33 44 300 122" } }));
}

TEST_F(StoredSettingsTest, QuitWithoutWindowLeavesTheWindowPositionAsItWas)
{
    startAndQuit();
    EXPECT_EQ(storedValues(), defaultsWithoutWindow);

    // WindowPosition is present while both MIDI keys are missing, so the expected list shows that
    // the position keeps its place and text and that new keys go to the end.
    writeSettings(Values { { "Adapter", "-1" }, { "WindowPosition", "10 20 300 122" } });
    startAndQuit();
    EXPECT_EQ(storedValues(), (Values { { "Adapter", "-1" },
                                        { "WindowPosition", "10 20 300 122" },
                                        { "MIDIIn", "" },
                                        { "MIDIOut", "" } }));
}

TEST_F(StoredSettingsTest, QuitWithEveryValueUnchangedLeavesTheFileUntouched)
{
    ASSERT_TRUE(InProcessDisplay::use());
    // Not the framework's own layout, so that any rewrite shows in the bytes.
    const std::string stored = "<?xml version=\"1.0\"?><PROPERTIES>"
                               "<VALUE name=\"Adapter\" val=\"-1\"/><VALUE name=\"MIDIIn\" val=\"\"/>"
                               "<VALUE name=\"MIDIOut\" val=\"\"/><VALUE name=\"WindowPosition\" val=\"10 20 300 122\"/>"
                               "</PROPERTIES>";
    writeSettings(stored);
    // A rewrite would move the modification time to the present, so a time in the past exposes it
    // even if the bytes came out the same.
    const utimbuf past { 1000000000, 1000000000 };
    ASSERT_EQ(utime(settingsFile().c_str(), &past), 0);

    auto store = std::make_unique<StoredSettings>();
    gpMainAppWindow = std::make_unique<MainAppWindow>();
    // The window has to have taken the stored position; otherwise the quit would have a different
    // value to write and the test would prove nothing.
    ASSERT_EQ(gpMainAppWindow->getBounds(), juce::Rectangle<int>(10, 20, 300, 122));
    store.reset();

    EXPECT_EQ(TempFolder::readFile(settingsFile()), stored);
    struct stat after {};
    ASSERT_EQ(stat(settingsFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, past.modtime);
}

// The parameter is the whole text of the file, written as it stands.
class UnreadableSettingsFile : public StoredSettingsTest, public testing::WithParamInterface<std::string>
{
};

TEST_P(UnreadableSettingsFile, BehavesAsNoFileAndIsReplaced)
{
    writeSettings(GetParam());
    // A position that neither text holds, so any change to it during loading shows up.
    juce::Rectangle<int> before(1, 2, 3, 4);
    app().setWindowPosition(&before);

    auto store = std::make_unique<StoredSettings>();
    EXPECT_EQ(app().adapterIndex, -1);
    EXPECT_EQ(app().windowPosition, juce::Rectangle<int>(1, 2, 3, 4));
    store.reset();

    // WindowPosition is not expected here, so nothing is carried over from the second text, which
    // does hold one.
    EXPECT_EQ(storedValues(), defaultsWithoutWindow);
}

// The first text is not XML at all; the second is well-formed and fails on its root element alone.
// GoogleTest needs unique names within a suite, so a third text would need a name of its own here.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnreadableSettingsFile,
    testing::Values("Adapter=3\nWindowPosition=10 20 300 122\n",
                    "<?xml version=\"1.0\"?><SETTINGS><VALUE name=\"Adapter\" val=\"3\"/>"
                    "<VALUE name=\"WindowPosition\" val=\"10 20 300 122\"/></SETTINGS>"),
    [](const auto& paramInfo) { return paramInfo.index == 0 ? std::string("NotXml") : std::string("AnotherRootElement"); });

struct AdapterCase
{
    const char* name;
    const char* stored;
    int adapterIndex; // after loading, with -1 set before as initialise does
};

// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay beside the
// struct. Failures then show the stored text instead of raw bytes.
void PrintTo(const AdapterCase& adapterCase, std::ostream* out)
{
    *out << '"' << adapterCase.stored << '"';
}

class StoredAdapter : public StoredSettingsTest, public testing::WithParamInterface<AdapterCase>
{
};

// A refused value leaves the index at -1, and the quit then replaces the stored text: "8" loads as
// -1 and is written back as "-1", while "4abc" loads as 4 and is written back as "4".
TEST_P(StoredAdapter, IsTakenOnlyFromZeroToSeven)
{
    writeSettings(Values { { "Adapter", GetParam().stored } });
    app().adapterIndex = -1;

    auto store = std::make_unique<StoredSettings>();
    EXPECT_EQ(app().adapterIndex, GetParam().adapterIndex);
    store.reset();

    // Adapter is the one key in the file beforehand and keys keep their places, so front() is its
    // entry.
    EXPECT_EQ(storedValues().front(), (std::pair<std::string, std::string>("Adapter", std::to_string(GetParam().adapterIndex))));
}

INSTANTIATE_TEST_SUITE_P(Texts, StoredAdapter,
                         testing::Values(AdapterCase { "Three", "3", 3 }, AdapterCase { "Seven", "7", 7 },
                                         AdapterCase { "Eight", "8", -1 }, AdapterCase { "MinusTwo", "-2", -1 },
                                         AdapterCase { "MinusOne", "-1", -1 }, AdapterCase { "Empty", "", 0 },
                                         AdapterCase { "NumberThenLetters", "4abc", 4 },
                                         AdapterCase { "LeadingBlanks", "  5", 5 }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

struct PositionCase
{
    const char* name;
    const char* stored;
    juce::Rectangle<int> position; // with (1, 2, 3, 4) there before loading
};

void PrintTo(const PositionCase& positionCase, std::ostream* out)
{
    *out << '"' << positionCase.stored << '"';
}

class StoredWindowPosition : public StoredSettingsTest, public testing::WithParamInterface<PositionCase>
{
};

TEST_P(StoredWindowPosition, IsParsedAndHandedOn)
{
    writeSettings(Values { { "WindowPosition", GetParam().stored } });
    juce::Rectangle<int> before(1, 2, 3, 4);
    app().setWindowPosition(&before);

    StoredSettings store;

    EXPECT_EQ(app().windowPosition, GetParam().position);
}

// A comma and a blank each end a number, so "10, 20, 300, 122" splits into 10, nothing, 20,
// nothing and so on; the first four pieces give x 10, y 0, width 20 and height 0. Numbers that are
// missing count as 0, as in "10 20".
INSTANTIATE_TEST_SUITE_P(
    Texts, StoredWindowPosition,
    testing::Values(PositionCase { "Blanks", "10 20 300 122", { 10, 20, 300, 122 } },
                    PositionCase { "Commas", "10,20,300,122", { 10, 20, 300, 122 } },
                    PositionCase { "CommaAndBlank", "10, 20, 300, 122", { 10, 0, 20, 0 } },
                    PositionCase { "TwoNumbers", "10 20", { 10, 20, 0, 0 } },
                    PositionCase { "Negative", "-640 300 300 122", { -640, 300, 300, 122 } },
                    PositionCase { "EmptyIsNotHandedOn", "", { 1, 2, 3, 4 } }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(StoredSettingsTest, KeysInAnotherLetterCaseAreNotFoundAndTheRightOnesAreAdded)
{
    writeSettings(Values { { "adapter", "3" }, { "windowposition", "10 20 300 122" }, { "midiin", "Synth" } });

    auto store = std::make_unique<StoredSettings>();
    EXPECT_EQ(app().adapterIndex, -1);
    EXPECT_EQ(app().windowPosition, juce::Rectangle<int>());
    store.reset();

    // The old spellings stay as unknown keys, so "adapter" with 3 and "Adapter" with -1 stand in
    // the file together.
    EXPECT_EQ(storedValues(), (Values { { "adapter", "3" },
                                        { "windowposition", "10 20 300 122" },
                                        { "midiin", "Synth" },
                                        { "Adapter", "-1" },
                                        { "MIDIIn", "" },
                                        { "MIDIOut", "" } }));
}

TEST_F(StoredSettingsTest, UnknownKeysAreKeptInPlaceAndWrittenBack)
{
    writeSettings(Values { { "Theme", "dark" }, { "Adapter", "2" }, { "Volume", "11" } });

    auto store = std::make_unique<StoredSettings>();
    EXPECT_EQ(app().adapterIndex, 2);
    // Changed after loading so that the quit has a new value to write: 2 becomes 6 in place,
    // between the two unknown keys.
    app().adapterIndex = 6;
    store.reset();

    EXPECT_EQ(storedValues(), (Values { { "Theme", "dark" },
                                        { "Adapter", "6" },
                                        { "Volume", "11" },
                                        { "MIDIIn", "" },
                                        { "MIDIOut", "" } }));
}

TEST_F(StoredSettingsTest, DeviceNamesThatMatchNoDeviceWaitForItAndAreKept)
{
    writeSettings(Values { { "MIDIIn", "Desk Synth" }, { "MIDIOut", "Rack" } });
    // Valid-looking ports beforehand show that the -1 below comes from loading a name without a
    // device.
    app().setMIDIPorts(3, 3);

    auto store = std::make_unique<StoredSettings>();
    int in = -9, out = -9;
    app().getMIDIPorts(&in, &out);
    EXPECT_EQ(in, -1);
    EXPECT_EQ(out, -1);
    // the names are the choice, wherever the indices point
    app().setMIDIPorts(-1, 7);
    store.reset();

    // Adapter comes last because the file did not have it.
    EXPECT_EQ(storedValues(), (Values { { "MIDIIn", "Desk Synth" }, { "MIDIOut", "Rack" }, { "Adapter", "-1" } }));
}
