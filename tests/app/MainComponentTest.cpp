/*
 * Takes MainComponent through construction, selections in its lists and destruction. The
 * constructor looks for adapters and ends in one of two modes, showing either a list of adapters
 * or the lists of MIDI ports: a suitable adapter served by serveAdapters() before create() gives
 * the first, no driver the second. Selections are sent as asynchronous notifications and take
 * effect only while the message loop is pumped. Effects are read from the indices stored in app(),
 * from the lines of the log and, with adapters, from the calls SimulatedDriver has recorded.
 */
#include "AppFixture.h"

#include "SimulatedDriver.h"
#include "app/MainComponent.h"
#include "engine/BackgroundThread.h"

#include <dirent.h>
#include <algorithm>
#include <fstream>
#include <functional>

namespace
{
using Adapter = SimulatedDriver::Adapter;

Adapter adapterAt(uint64_t slot, uint64_t deviceID, const std::string& name = "Desk", const std::string& location = "Studio")
{
    Adapter adapter;
    adapter.instanceNumber = slot;
    adapter.deviceID = deviceID;
    adapter.name = name;
    adapter.location = location;
    return adapter;
}

// Adapters at slots 1 and 3 that are listed, beside two that are not.
std::vector<Adapter> slotsOneAndThree()
{
    // Of these device IDs only 276 and 20 are accepted: 276 is 256 + 20, so its low eight bits are
    // 20, while 21 and 0 differ there.
    return { adapterAt(0, 21, "Mixer", "Hall"), adapterAt(1, 276, "Desk", "Studio"), adapterAt(2, 0, "Box", "Attic"),
             adapterAt(3, 20, "Rack", "Booth") };
}

struct Item
{
    int id;
    std::string text;
    bool operator==(const Item& other) const { return id == other.id && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Item& item)
{
    return out << item.id << " \"" << item.text << "\"";
}

std::vector<Item> itemsOf(const juce::ComboBox& box)
{
    std::vector<Item> items;
    for (int i = 0; i < box.getNumItems(); ++i)
        items.push_back({ box.getItemId(i), box.getItemText(i).toStdString() });
    return items;
}

// Whether a thread of this process carries the name, as the relay thread "MIDIThread" does.
bool threadRuns(const std::string& name)
{
    // Linux lists the threads of the process as directories whose comm file holds the thread's
    // name, cut at 15 characters; a longer name would never match.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(tasks))
    {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string taskName;
        if (std::getline(comm, taskName) && taskName == name)
            found = true;
    }
    closedir(tasks);
    return found;
}

// Keeps the boxes in the order their changes arrive. It owns none of them, and it must be taken
// off a box that outlives it.
class ChangeRecorder : public juce::ComboBox::Listener
{
public:
    void comboBoxChanged(juce::ComboBox* box) override { changed.push_back(box); }
    std::vector<juce::ComboBox*> changed;
};

class MainComponentTest : public AppFixture
{
protected:
    // The component goes on no desktop, but JUCE connects to an X server all the same;
    // without one of our own it would take whichever answers as ":0".
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_TRUE(InProcessDisplay::use());
    }

    void TearDown() override
    {
        // The component goes first because its relay thread may still be using the driver, and
        // both go before the application is torn down.
        component.reset();
        driver.reset();
        AppFixture::TearDown();
    }

    void serveAdapters(const std::vector<Adapter>& adapters)
    {
        driver = std::make_unique<SimulatedDriver>(adapters);
        ASSERT_TRUE(driver->start());
    }

    // -1 stands for nothing stored. The index is set before construction, which reads it and, when
    // it is -1 and adapters are listed, replaces it with the first listed slot.
    void create(int storedAdapter = -1)
    {
        app().adapterIndex = storedAdapter;
        component = std::make_unique<MainComponent>();
    }

    // Matches whole lines only. Lines written during construction count too, which is why tests
    // expect 1 before a selection and 2 after a reopening.
    int count(const std::string& message) const
    {
        const auto messages = logMessages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), message));
    }

    // The order matters: the visibility lists and the layout table are read by position, and
    // Teardown expects the widgets to be deleted in exactly this order.
    std::vector<juce::Component*> widgets() const
    {
        return { component->midiInBox.get(),  component->midiInLabel.get(),  component->midiOutLabel.get(),
                 component->midiOutBox.get(), component->statusLabel.get(),  component->adapterLabel.get(),
                 component->adapterBox.get() };
    }

    std::vector<bool> visibility() const
    {
        std::vector<bool> shown;
        for (auto* widget : widgets())
            shown.push_back(widget->isVisible());
        return shown;
    }

    std::unique_ptr<SimulatedDriver> driver;
    std::unique_ptr<MainComponent> component;
};

// midiInBox, midiInLabel, midiOutLabel, midiOutBox, statusLabel, adapterLabel, adapterBox
const std::vector<bool> adapterModeWidgets { false, false, false, false, true, true, true };
const std::vector<bool> portModeWidgets { true, true, true, true, true, false, false };

struct ScanCase
{
    const char* name;
    std::vector<Adapter> adapters;
    int storedAdapter;
    bool adapterMode;
    std::vector<Item> items;
    int adapterIndex;
    // The slot counts from 0 and the item ID is the slot + 1, because JUCE reserves ID 0 for no
    // selection; 0 here means that nothing is selected.
    int selectedId;
};

void PrintTo(const ScanCase& scan, std::ostream* out)
{
    *out << scan.name;
}

class AdapterScan : public MainComponentTest, public testing::WithParamInterface<ScanCase>
{
};
} // namespace

TEST_P(AdapterScan, ListsAdaptersWithTwentyInTheLowBitsAndChoosesTheMode)
{
    const auto& scan = GetParam();
    // An empty list means no driver at all, which differs from a driver without a suitable
    // adapter; both end in port mode.
    if (!scan.adapters.empty())
        serveAdapters(scan.adapters);

    create(scan.storedAdapter);

    EXPECT_EQ(gbUseMixerAPI, scan.adapterMode);
    EXPECT_EQ(itemsOf(*component->adapterBox), scan.items);
    EXPECT_EQ(app().adapterIndex, scan.adapterIndex);
    EXPECT_EQ(component->adapterBox->getSelectedId(), scan.selectedId);
    EXPECT_EQ(visibility(), scan.adapterMode ? adapterModeWidgets : portModeWidgets);
    EXPECT_EQ(component->isTimerRunning(), !scan.adapterMode);
    if (!scan.adapterMode)
    {
        EXPECT_EQ(component->getTimerInterval(), 1000);
        EXPECT_EQ(component->midiInBox->getNumItems(), 0);
        EXPECT_EQ(component->midiInBox->getTextWhenNoChoicesAvailable(), "(no choices)");
    }
    EXPECT_EQ(component->statusLabel->getText(), "");
}

// A stored slot that no adapter has is kept: 5 stays in app(), nothing is selected, and adapter
// mode is still chosen. In the cut name, 254 letters and the two bytes of ü make 256, which leaves
// no room for the terminator, so the ü loses its second byte. In the name that is not UTF-8 each
// stray byte becomes one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Adapters, AdapterScan,
    testing::Values(
        ScanCase { "SlotsOneAndThree", slotsOneAndThree(), -1, true,
                   { { 2, "2: Desk in Studio" }, { 4, "4: Rack in Booth" } }, 1, 2 },
        ScanCase { "StoredSlotThree", slotsOneAndThree(), 3, true,
                   { { 2, "2: Desk in Studio" }, { 4, "4: Rack in Booth" } }, 3, 4 },
        ScanCase { "StoredSlotThatNoAdapterHas", slotsOneAndThree(), 5, true,
                   { { 2, "2: Desk in Studio" }, { 4, "4: Rack in Booth" } }, 5, 0 },
        ScanCase { "SlotSeven", { adapterAt(7, 20, "Last", "Corner") }, -1, true, { { 8, "8: Last in Corner" } }, 7, 8 },
        ScanCase { "NameAndLocationInUTF8", { adapterAt(0, 20, "Düsseldorf Rack", "Bühne Süd") }, -1, true,
                   { { 1, "1: Düsseldorf Rack in Bühne Süd" } }, 0, 1 },
        // the driver's 256-byte field ends inside the ü; the cut character is dropped
        ScanCase { "NameCutInsideACharacter", { adapterAt(0, 20, std::string(254, 'a') + "ü", "Hall") }, -1, true,
                   { { 1, "1: " + std::string(254, 'a') + " in Hall" } }, 0, 1 },
        ScanCase { "NameNotInUTF8", { adapterAt(0, 20, "Caf\xe9 R\xfc", "\x80Hall") }, -1, true,
                   { { 1, "1: Caf\uFFFD R\uFFFD in \uFFFDHall" } }, 0, 1 },
        ScanCase { "NoneWithTwentyInTheLowBits", { adapterAt(0, 21), adapterAt(1, 0) }, -1, false, {}, -1, 0 },
        ScanCase { "NoDriver", {}, -1, false, {}, -1, 0 }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

namespace
{
struct Bounds
{
    int width;
    std::vector<juce::Rectangle<int>> widgets;
};

void PrintTo(const Bounds& bounds, std::ostream* out)
{
    *out << "width " << bounds.width;
}

class Layout : public MainComponentTest, public testing::WithParamInterface<Bounds>
{
};
} // namespace

TEST_P(Layout, PlacesEveryWidgetAndOnlyTheStatusFollowsTheWidth)
{
    create();
    // A changed size runs the layout at once, so the bounds can be read without pumping messages.
    // At 300 the size stays the same, and the bounds are those the constructor left.
    component->setSize(GetParam().width, 122);

    std::vector<juce::Rectangle<int>> bounds;
    for (auto* widget : widgets())
        bounds.push_back(widget->getBounds());
    EXPECT_EQ(bounds, GetParam().widgets);
}

// The status label keeps 10 pixels free on either side: 300 - 20 = 280 and 420 - 20 = 400. The
// adapter row, y 32 to 56, overlaps both port rows, 17 to 41 and 49 to 73, which works because a
// mode shows only one of the two sets.
INSTANTIATE_TEST_SUITE_P(Widths, Layout,
                         testing::Values(Bounds { 300,
                                                  { { 91, 17, 200, 24 }, { 19, 17, 70, 24 }, { 19, 49, 70, 24 },
                                                    { 91, 49, 200, 24 }, { 10, 88, 280, 24 }, { 4, 32, 70, 24 },
                                                    { 74, 32, 217, 24 } } },
                                         Bounds { 420,
                                                  { { 91, 17, 200, 24 }, { 19, 17, 70, 24 }, { 19, 49, 70, 24 },
                                                    { 91, 49, 200, 24 }, { 10, 88, 400, 24 }, { 4, 32, 70, 24 },
                                                    { 74, 32, 217, 24 } } }),
                         [](const auto& paramInfo) { return "Width" + std::to_string(paramInfo.param.width); });

TEST_F(MainComponentTest, IsBuiltAtThreeHundredByOneHundredTwentyTwoWithTheWidgetsTexts)
{
    create();

    EXPECT_EQ(component->getWidth(), 300);
    EXPECT_EQ(component->getHeight(), 122);
    EXPECT_EQ(component->midiInLabel->getText(), "MIDI In:");
    EXPECT_EQ(component->midiOutLabel->getText(), "MIDI Out:");
    EXPECT_EQ(component->adapterLabel->getText(), "Adapter:");
    for (auto* label : { component->midiInLabel.get(), component->midiOutLabel.get(), component->adapterLabel.get() })
        EXPECT_EQ(label->getJustificationType(), juce::Justification::centredRight);
    EXPECT_EQ(component->statusLabel->getJustificationType(), juce::Justification::centredLeft);
    for (auto* box : { component->midiInBox.get(), component->midiOutBox.get(), component->adapterBox.get() })
    {
        EXPECT_EQ(box->getJustificationType(), juce::Justification::centredLeft);
        EXPECT_FALSE(box->isTextEditable());
    }
    for (auto* label : { component->midiInLabel.get(), component->statusLabel.get() })
    {
        EXPECT_EQ(label->findColour(juce::Label::textColourId), juce::Colours::white);
        EXPECT_EQ(label->getFont().getHeight(), 15.0f);
        EXPECT_FALSE(label->isEditable());
    }
}

TEST_F(MainComponentTest, PaintFillsTheWholeComponentDarkGreyAlsoUnderHiddenWidgets)
{
    create();

    // The image starts out transparent, so a pixel that paint() misses shows up. Calling paint()
    // directly leaves the child widgets out.
    juce::Image own(juce::Image::ARGB, 300, 122, true);
    {
        juce::Graphics g(own);
        component->paint(g);
    }
    for (int y = 0; y < own.getHeight(); ++y)
        for (int x = 0; x < own.getWidth(); ++x)
            ASSERT_EQ(own.getPixelAt(x, y).getARGB(), 0xff303030u) << x << ", " << y;

    // in port mode only the hidden adapter list covers the strip between the port rows
    const auto whole = component->createComponentSnapshot(component->getLocalBounds(), true, 1.0f);
    // At y = 44 the input row has ended (17 + 24 = 41) and the output row has not begun (49),
    // while x = 80 and x = 280 lie inside the adapter list, 74 to 291. The point (2, 2) is clear
    // of all widgets.
    for (const auto& point : { juce::Point<int>(80, 44), juce::Point<int>(280, 44), juce::Point<int>(2, 2) })
        EXPECT_EQ(whole.getPixelAt(point.x, point.y).getARGB(), 0xff303030u) << point.toString();
}

namespace
{
class NoChangeOnConstruction : public MainComponentTest, public testing::WithParamInterface<bool>
{
};
} // namespace

TEST_P(NoChangeOnConstruction, SelectionsOfTheConstructorReachNoListener)
{
    const bool adapterMode = GetParam();
    if (adapterMode)
        serveAdapters(slotsOneAndThree());
    create();
    ASSERT_EQ(gbUseMixerAPI, adapterMode);

    // a notification of the construction's selections would still be on its way
    ChangeRecorder recorder;
    // The recorder joins only after construction, yet it would still catch an asynchronous
    // notification, because JUCE delivers those from the message loop to whoever is listening by
    // then.
    for (auto* box : { component->midiInBox.get(), component->midiOutBox.get(), component->adapterBox.get() })
        box->addListener(&recorder);
    deliverPendingMessages();

    EXPECT_TRUE(recorder.changed.empty());
    // One opening comes from the constructor; a second would mean the component had treated its
    // own initial selection as a change.
    EXPECT_EQ(count("MIDIOpenPorts"), 1);
    for (auto* box : { component->midiInBox.get(), component->midiOutBox.get(), component->adapterBox.get() })
        box->removeListener(&recorder);
}

INSTANTIATE_TEST_SUITE_P(Modes, NoChangeOnConstruction, testing::Values(true, false),
                         [](const auto& paramInfo) { return std::string(paramInfo.param ? "AdapterMode" : "PortMode"); });

TEST_F(MainComponentTest, PickingAnAdapterStoresItsSlotAndReopensOnIt)
{
    serveAdapters(slotsOneAndThree());
    create();
    ASSERT_EQ(app().adapterIndex, 1);
    // Waits for the constructor's opening to reach the driver, so that the count for slot 1 at the
    // end cannot miss a late first start.
    ASSERT_TRUE(driver->waitForCalls(1, DriverSelector::midiStart, 1));

    // Item 4 is slot 3. The asynchronous form goes through the message loop, as a user's pick
    // does, and pumpUntil() has to run that loop.
    component->adapterBox->setSelectedId(4, juce::sendNotificationAsync);
    ASSERT_TRUE(pumpUntil([&] { return app().adapterIndex == 3; }));
    deliverPendingMessages();

    EXPECT_EQ(count("MIDIOpenPorts"), 2);
    EXPECT_TRUE(driver->waitForCalls(3, DriverSelector::midiStart, 1));
    EXPECT_EQ(driver->calls(1, DriverSelector::midiStart).size(), 1u);
}

namespace
{
struct PortPick
{
    const char* name;
    bool inputList;     // the list picked in; the other is left as it is
    int otherSelection; // id selected in the other list beforehand, 0 for none
    int pickedId;
    // Counted from 0, so item 2 becomes index 1. The side not picked in stays at 0 even where its
    // list has another item selected.
    int input, output;  // the stored port indices afterwards
};

void PrintTo(const PortPick& pick, std::ostream* out)
{
    *out << pick.name;
}

class PortPicks : public MainComponentTest, public testing::WithParamInterface<PortPick>
{
};
} // namespace

TEST_P(PortPicks, StoreThePickedDeviceAndReopenOnlyItsSide)
{
    const auto& pick = GetParam();
    create();
    // no MIDI devices on this machine: the lists get items of the test's own
    for (auto* box : { component->midiInBox.get(), component->midiOutBox.get() })
        box->addItemList({ "First", "Second", "Third" }, 1);
    auto& picked = pick.inputList ? *component->midiInBox : *component->midiOutBox;
    auto& other = pick.inputList ? *component->midiOutBox : *component->midiInBox;
    other.setSelectedId(pick.otherSelection, juce::dontSendNotification);
    const std::string pickedFailure = pick.inputList ? "MidiInput::openDevice FAILED!" : "MidiOutput::openDevice FAILED!";
    const std::string otherFailure = pick.inputList ? "MidiOutput::openDevice FAILED!" : "MidiInput::openDevice FAILED!";
    // With no devices an attempt to open a side fails and logs a line. The constructor has made
    // one attempt for each side, so a second line is the sign that a side was reopened.
    ASSERT_EQ(count(pickedFailure), 1);

    picked.setSelectedId(pick.pickedId, juce::sendNotificationAsync);
    ASSERT_TRUE(pumpUntil([&] { return count(pickedFailure) == 2; }));
    deliverPendingMessages();

    int in = -9, out = -9;
    app().getMIDIPorts(&in, &out);
    EXPECT_EQ(in, pick.input);
    EXPECT_EQ(out, pick.output);
    auto& pickedChoice = pick.inputList ? app().midiInChoice() : app().midiOutChoice();
    auto& otherChoice = pick.inputList ? app().midiOutChoice() : app().midiInChoice();
    EXPECT_EQ(pickedChoice.name(), picked.getItemText(pick.pickedId - 1));
    EXPECT_EQ(otherChoice.name(), "") << "the other side keeps its choice";
    EXPECT_EQ(count(otherFailure), 1) << "the other side is not reopened";
    // A pick in a port list reopens its side without another pass through the full opening that
    // logs this line; a pick of an adapter does go through it.
    EXPECT_EQ(count("MIDIOpenPorts"), 1);
    EXPECT_EQ(app().adapterIndex, -1);
}

// Without devices nothing was found for either side: both stand at the first position, as
// on a first start.
INSTANTIATE_TEST_SUITE_P(Lists, PortPicks,
                         testing::Values(PortPick { "InputWithOutputSelected", true, 3, 2, 1, 0 },
                                         PortPick { "OutputWithInputSelected", false, 1, 2, 0, 1 },
                                         PortPick { "OutputWithNothingSelectedInInputs", false, 0, 3, 0, 2 }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(MainComponentTest, AChangeOfAnotherListChangesNothing)
{
    create();
    int inBefore = -9, outBefore = -9;
    app().getMIDIPorts(&inBefore, &outBefore);
    juce::ComboBox stranger;

    component->comboBoxChanged(&stranger);
    deliverPendingMessages();

    int in = -9, out = -9;
    app().getMIDIPorts(&in, &out);
    EXPECT_EQ(in, inBefore);
    EXPECT_EQ(out, outBefore);
    EXPECT_EQ(count("MIDIOpenPorts"), 1);
    EXPECT_EQ(count("MidiInput::openDevice FAILED!"), 1);
    EXPECT_EQ(count("MidiOutput::openDevice FAILED!"), 1);
}

namespace
{
// Notes, as each widget goes, whether the relay loop has ended. Its own last line says
// so; the system thread itself may linger a moment after the loop has returned.
class DeletionWatcher : public juce::ComponentListener
{
public:
    explicit DeletionWatcher(std::function<std::vector<std::string>()> logMessagesToRead)
        : logMessages(std::move(logMessagesToRead))
    {
    }

    // JUCE calls this from the destructor of the widget's base class, so the pointer is kept for
    // comparison only and never followed.
    void componentBeingDeleted(juce::Component& widget) override
    {
        deleted.push_back(&widget);
        const auto messages = logMessages();
        relayRanAtDeletion.push_back(std::find(messages.begin(), messages.end(), "Thread Stopping") == messages.end());
    }

    std::function<std::vector<std::string>()> logMessages;
    std::vector<juce::Component*> deleted;
    std::vector<bool> relayRanAtDeletion;
};

class Teardown : public MainComponentTest, public testing::WithParamInterface<bool>
{
};
} // namespace

TEST_P(Teardown, StopsTheRelayThreadBeforeTheWidgetsGoInMemberOrder)
{
    const bool adapterMode = GetParam();
    if (adapterMode)
        serveAdapters(slotsOneAndThree());
    create();
    // Without a running relay thread there would be nothing to stop, and the check of the order
    // would prove nothing.
    ASSERT_TRUE(pumpUntil([] { return threadRuns("MIDIThread"); }));
    // a status change waits for the message thread; let the first one through
    pumpUntil([&] { return count("Waiting for message from client... [0]") == 1; });

    // The watcher is still alive when component.reset() deletes the widgets, so they never outlive
    // their listener and it need not be removed from them.
    DeletionWatcher watcher([this] { return logMessages(); });
    const auto members = widgets();
    for (auto* widget : members)
        widget->addComponentListener(&watcher);
    component.reset();

    // The addresses are compared as plain values; the widgets behind them no longer exist.
    // Equality also shows that each widget was reported once.
    EXPECT_EQ(watcher.deleted, members);
    EXPECT_EQ(watcher.relayRanAtDeletion, std::vector<bool>(members.size(), false));
    const auto messages = logMessages();
    const auto stopping = std::find(messages.begin(), messages.end(), "Thread Stopping");
    EXPECT_NE(stopping, messages.end());
    // If the stop request was never logged, find() returns end(), which is not less than stopping,
    // so a missing line fails as well.
    EXPECT_LT(std::find(messages.begin(), messages.end(), "Calling stopThread"), stopping);
}

INSTANTIATE_TEST_SUITE_P(Modes, Teardown, testing::Values(true, false),
                         [](const auto& paramInfo) { return std::string(paramInfo.param ? "AdapterMode" : "PortMode"); });
