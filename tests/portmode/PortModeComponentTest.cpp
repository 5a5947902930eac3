#include "app/AppFixture.h"
#include "alsaseq/Sequencer.h"
#include "alsaseq/SequencerControl.h"
#include "app/MainComponent.h"
#include "app/StoredSettings.h"
#include "support/ScriptedPeer.h"

#include <algorithm>
#include <map>

namespace
{
using Device = SequencerControl::Device;
using Names = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

std::vector<std::string> itemTexts(const juce::ComboBox& box)
{
    std::vector<std::string> texts;
    for (int i = 0; i < box.getNumItems(); ++i)
    {
        EXPECT_EQ(box.getItemId(i), i + 1) << "ids count from 1 in list order";
        texts.push_back(box.getItemText(i).toStdString());
    }
    return texts;
}

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

std::string valueOf(const AppFixture::Values& values, const std::string& key)
{
    const auto found = std::find_if(values.begin(), values.end(), [&](const auto& value) { return value.first == key; });
    return found != values.end() ? found->second : "(missing)";
}

// One change of the devices, as a user makes it at the machine.
struct Change
{
    enum Kind
    {
        unplug,
        plugInput,
        plugOutput
    } kind;
    std::string name;
};

// Changes made together; a tick sees them only once they are all made.
using Step = std::vector<Change>;
} // namespace

// The content component in port mode, with virtual devices coming and going.
class PortModeComponent : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        sequencer.useInThisProcess();
    }

    void TearDown() override
    {
        store.reset();
        component.reset();
        AppFixture::TearDown();
    }

    void plug(const Names& inputNames, const Names& outputNames)
    {
        for (const auto& name : inputNames)
            apply({ { Change::plugInput, name } });
        for (const auto& name : outputNames)
            apply({ { Change::plugOutput, name } });
    }

    void apply(const Step& step)
    {
        for (const auto& change : step)
        {
            SCOPED_TRACE(change.name);
            switch (change.kind)
            {
            case Change::unplug:
                ASSERT_TRUE(sequencer.unplug(change.name));
                pluggedInputs.erase(std::remove(pluggedInputs.begin(), pluggedInputs.end(), change.name), pluggedInputs.end());
                pluggedOutputs.erase(std::remove(pluggedOutputs.begin(), pluggedOutputs.end(), change.name), pluggedOutputs.end());
                break;
            case Change::plugInput:
                ASSERT_TRUE(sequencer.plug(change.name, Device::input));
                pluggedInputs.push_back(change.name);
                break;
            case Change::plugOutput:
                ASSERT_TRUE(sequencer.plug(change.name, Device::output));
                pluggedOutputs.push_back(change.name);
                break;
            }
        }
    }

    // Starts as the program does: the settings store reads the stored names, then the
    // content component opens what they name. Without names it is a first start.
    void start(const std::string& storedIn = {}, const std::string& storedOut = {})
    {
        if (!storedIn.empty() || !storedOut.empty())
            writeSettings(Values { { "MIDIIn", storedIn }, { "MIDIOut", storedOut } });
        store = std::make_unique<StoredSettings>();
        component = std::make_unique<MainComponent>();
    }

    // Quits as the program does: the store writes while the component still exists.
    Values quit()
    {
        store.reset();
        component.reset();
        return storedValues();
    }

    // The user picks the item with that text.
    void pick(juce::ComboBox& box, const std::string& name)
    {
        const auto texts = itemTexts(box);
        const auto found = std::find(texts.begin(), texts.end(), name);
        ASSERT_NE(found, texts.end()) << name;
        box.setSelectedId(static_cast<int>(found - texts.begin()) + 1, juce::sendNotificationAsync);
        deliverPendingMessages();
    }

    // A peer announces itself and the relay connects to it.
    void connect(ScriptedPeer& peer)
    {
        // the listener follows the first "Waiting" line; an announcement it misses is sent again
        ASSERT_TRUE(pumpUntil([&] { return countOf("Waiting for message from client... [0]") >= 1; }));
        ASSERT_TRUE(peer.announceUntilAccepted());
        ASSERT_TRUE(pumpUntil([&] { return countOf("Closing ListenSocket") >= 1; }));
    }

    size_t countOf(const std::string& message) const
    {
        const auto messages = logMessages();
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
    }

    // Waits for the tick that shows the devices plugged now.
    bool waitForTheListsToShowThePluggedDevices()
    {
        return pumpUntil([&] {
            return sorted(itemTexts(inputs())) == sorted(pluggedInputs)
                && sorted(itemTexts(outputs())) == sorted(pluggedOutputs);
        }, 5000);
    }

    bool waitForConnections(const std::string& name, int count)
    {
        return pumpUntil([&] { return sequencer.connections(name) == count; }, 5000);
    }

    // Only the named input and output are open and shown selected; an empty name: that side
    // is closed and its list shows nothing selected.
    void expectOpen(const std::string& input, const std::string& output)
    {
        for (const auto& name : pluggedInputs)
            EXPECT_TRUE(waitForConnections(name, name == input ? 1 : 0)) << name << " has " << sequencer.connections(name);
        for (const auto& name : pluggedOutputs)
            EXPECT_TRUE(waitForConnections(name, name == output ? 1 : 0)) << name << " has " << sequencer.connections(name);
        EXPECT_EQ(inputs().getText().toStdString(), input);
        EXPECT_EQ(outputs().getText().toStdString(), output);
    }

    // Every plugged input plays a note of its own: only the named one reaches the peer. The
    // peer sends a note: only the named output gets it.
    void expectRelayedBetween(ScriptedPeer& peer, const std::string& input, const std::string& output)
    {
        Bytes fromInput;
        unsigned char key = 0x30;
        for (const auto& name : pluggedInputs)
        {
            const Bytes note { 0x90, key++, 0x40 };
            ASSERT_TRUE(sequencer.feed(name, note)) << name;
            if (name == input)
                fromInput = note;
        }
        if (!fromInput.empty())
        {
            EXPECT_EQ(peer.receive(fromInput.size()), fromInput);
        }
        EXPECT_TRUE(peer.receive(1, 300).empty()) << "from a device that nobody chose";

        std::map<std::string, size_t> before;
        for (const auto& name : pluggedOutputs)
            before[name] = sequencer.bytesSentTo(name).size();
        const Bytes fromPeer { 0x80, 0x3c, 0x00 };
        ASSERT_TRUE(peer.send(fromPeer));
        if (!output.empty())
        {
            EXPECT_TRUE(sequencer.waitForBytesSentTo(output, before[output] + fromPeer.size()));
        }
        else
        {
            pumpUntil([] { return false; }, 300);
        }
        for (const auto& name : pluggedOutputs)
        {
            const auto all = sequencer.bytesSentTo(name);
            EXPECT_EQ(Bytes(all.begin() + static_cast<long>(before[name]), all.end()), name == output ? fromPeer : Bytes {})
                << name;
        }
    }

    juce::ComboBox& inputs() const { return *component->midiInBox; }
    juce::ComboBox& outputs() const { return *component->midiOutBox; }

    SequencerControl sequencer;
    Names pluggedInputs;
    Names pluggedOutputs;
    std::unique_ptr<StoredSettings> store;
    std::unique_ptr<MainComponent> component;
};

TEST_F(PortModeComponent, FillsBothListsFromTheDevicesAndOpensTheStoredOnes)
{
    plug({ "Keys A", "Keys B" }, { "Synth A", "Synth B", "Synth C" });
    start("Keys B", "Synth C");
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys A", "Keys B" }));
    EXPECT_EQ(itemTexts(outputs()), (Names { "Synth A", "Synth B", "Synth C" }));
    EXPECT_EQ(inputs().getSelectedId(), 2);
    EXPECT_EQ(outputs().getSelectedId(), 3);
    expectOpen("Keys B", "Synth C");
}

TEST_F(PortModeComponent, AnEmptyInputListOffersNoChoices)
{
    plug({}, { "Synth A" });
    start();
    EXPECT_EQ(inputs().getNumItems(), 0);
    EXPECT_EQ(inputs().getSelectedId(), 0);
    EXPECT_EQ(inputs().getTextWhenNoChoicesAvailable(), "(no choices)");
    EXPECT_EQ(inputs().getText(), "");
    EXPECT_EQ(countOf("MidiInput::openDevice FAILED!"), 1u);
}

TEST_F(PortModeComponent, ATickRefillsTheListsWhoseDevicesChangedAndReopensNothingStillThere)
{
    plug({ "Keys A" }, { "Synth A", "Synth B" });
    start("Keys A", "Synth B");
    expectOpen("Keys A", "Synth B");

    // one input more, and an output replaced by another: both lists change, the chosen devices stay
    apply({ { Change::plugInput, "Keys B" }, { Change::unplug, "Synth A" }, { Change::plugOutput, "Synth Z" } });
    ASSERT_TRUE(waitForTheListsToShowThePluggedDevices());
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys A", "Keys B" }));
    EXPECT_EQ(itemTexts(outputs()), (Names { "Synth Z", "Synth B" })) << "Synth Z took the place Synth A left";
    expectOpen("Keys A", "Synth B");
    EXPECT_EQ(countOf("MidiInput [Keys A]"), 1u) << "not reopened";
    EXPECT_EQ(countOf("MidiOutput [Synth B]"), 1u) << "not reopened";

    // a device removed: the inputs again
    apply({ { Change::unplug, "Keys B" } });
    ASSERT_TRUE(waitForTheListsToShowThePluggedDevices());
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys A" }));
    expectOpen("Keys A", "Synth B");
}

TEST_F(PortModeComponent, TheChosenLastOutputRemovedAndPluggedBackIsOpenedAgain)
{
    plug({ "Keys A" }, { "Synth A", "Synth B" });
    start("Keys A", "Synth B");
    expectOpen("Keys A", "Synth B");

    apply({ { Change::unplug, "Synth B" } });
    ASSERT_TRUE(waitForTheListsToShowThePluggedDevices());
    EXPECT_EQ(outputs().getSelectedId(), 0);
    expectOpen("Keys A", "");
    EXPECT_EQ(countOf("MidiOutput::openDevice FAILED!"), 1u);

    apply({ { Change::plugOutput, "Synth B" } });
    ASSERT_TRUE(waitForTheListsToShowThePluggedDevices());
    EXPECT_EQ(outputs().getSelectedId(), 2);
    expectOpen("Keys A", "Synth B");
    EXPECT_EQ(countOf("MidiOutput [Synth B]"), 2u);
}

namespace
{
// The user's choice, a change of the devices, and what the relay does afterwards.
struct KeptChoice
{
    const char* name;
    Names inputs, outputs;           // plugged before the start, in this order
    std::string storedIn, storedOut; // in the settings file; a first start when both are empty
    std::string pickedIn, pickedOut; // picked in the lists after the start, unless empty
    std::vector<Step> steps;         // each seen by a tick before the next
    std::string openIn, openOut;     // what relays afterwards; empty: that side stays closed
    std::string quitIn, quitOut;     // the names the settings hold at quit
};

void PrintTo(const KeptChoice& row, std::ostream* out)
{
    *out << row.name;
}

class KeptChoices : public PortModeComponent, public testing::WithParamInterface<KeptChoice>
{
};
} // namespace

TEST_P(KeptChoices, TheChosenDevicesRelayEachOnItsOwnWhereverTheyStand)
{
    const auto& row = GetParam();
    plug(row.inputs, row.outputs);
    start(row.storedIn, row.storedOut);
    if (!row.pickedIn.empty())
        pick(inputs(), row.pickedIn);
    if (!row.pickedOut.empty())
        pick(outputs(), row.pickedOut);
    ScriptedPeer peer;
    connect(peer);

    for (const auto& step : row.steps)
    {
        apply(step);
        ASSERT_TRUE(waitForTheListsToShowThePluggedDevices());
    }
    expectOpen(row.openIn, row.openOut);
    expectRelayedBetween(peer, row.openIn, row.openOut);

    const auto values = quit();
    EXPECT_EQ(valueOf(values, "MIDIIn"), row.quitIn);
    EXPECT_EQ(valueOf(values, "MIDIOut"), row.quitOut);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeptChoices, testing::Values(
    KeptChoice { "AnInputAheadOfThePickedOneUnplugged", { "Keys A", "Keys B", "Keys C" }, { "Synth A" }, "", "",
                 "Keys B", "", { { { Change::unplug, "Keys A" } } }, "Keys B", "Synth A", "Keys B", "Synth A" },
    KeptChoice { "AnOutputAheadOfThePickedOneUnplugged", { "Keys A" }, { "Synth A", "Synth B" }, "", "",
                 "", "Synth B", { { { Change::unplug, "Synth A" } } }, "Keys A", "Synth B", "Keys A", "Synth B" },
    KeptChoice { "TheChosenInputUnplugged", { "Keys A" }, { "Synth A" }, "", "",
                 "", "", { { { Change::unplug, "Keys A" } } }, "", "Synth A", "Keys A", "Synth A" },
    KeptChoice { "TheChosenOutputUnplugged", { "Keys A" }, { "Synth A" }, "", "",
                 "", "", { { { Change::unplug, "Synth A" } } }, "Keys A", "", "Keys A", "Synth A" },
    KeptChoice { "AnotherInputPluggedInAfterTheChosenOneWent", { "Keys A" }, { "Synth A" }, "", "",
                 "", "", { { { Change::unplug, "Keys A" } }, { { Change::plugInput, "Keys Z" } } },
                 "", "Synth A", "Keys A", "Synth A" },
    KeptChoice { "AStoredInputAwayAtTheStartIsWaitedFor", { "Keys B" }, { "Synth A" }, "Keys A", "Synth A",
                 "", "", {}, "", "Synth A", "Keys A", "Synth A" },
    KeptChoice { "AStoredInputAwayAtTheStartIsOpenedOncePluggedIn", { "Keys B" }, { "Synth A" }, "Keys A", "Synth A",
                 "", "", { { { Change::plugInput, "Keys A" } } }, "Keys A", "Synth A", "Keys A", "Synth A" },
    // Keys A had client 16 and Synth A 17; plugged back the other way round they swap
    KeptChoice { "BothChosenDevicesPluggedBackUnderOtherNumbersBetweenTwoTicks", { "Keys A" }, { "Synth A" }, "", "",
                 "", "",
                 { { { Change::unplug, "Keys A" }, { Change::unplug, "Synth A" },
                     { Change::plugOutput, "Synth A" }, { Change::plugInput, "Keys A" } } },
                 "Keys A", "Synth A", "Keys A", "Synth A" }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(PortModeComponent, ChangesOfTheOutputsKeepWhatTheChosenInputPlayedBeforeAPeerCame)
{
    plug({ "Keys A" }, { "Synth A" });
    start();
    expectOpen("Keys A", "Synth A");
    const Bytes notes { 0x90, 0x3c, 0x7f, 0x90, 0x3e, 0x7f };
    ASSERT_TRUE(sequencer.feed("Keys A", notes));
    ASSERT_TRUE(pumpUntil([] { return Sequencer::instance().inputTaken(); }));

    // an output that nobody chose comes; the chosen one goes and comes back
    for (const auto& step : { Step { { Change::plugOutput, "Synth B" } }, Step { { Change::unplug, "Synth A" } },
                              Step { { Change::plugOutput, "Synth A" } } })
    {
        apply(step);
        ASSERT_TRUE(waitForTheListsToShowThePluggedDevices());
    }
    expectOpen("Keys A", "Synth A");

    ScriptedPeer peer;
    connect(peer);
    EXPECT_EQ(peer.receive(notes.size()), notes);
}

TEST_F(PortModeComponent, AChangeOfTheInputsKeepsWhatThePeerHasHalfSent)
{
    plug({ "Keys A", "Keys B" }, { "Synth A" });
    start();
    ScriptedPeer peer;
    connect(peer);
    // the clock inside the SysEx goes out at once: once it is there, the relay holds the rest
    ASSERT_TRUE(peer.send({ 0xf0, 0x7e, 0x7f, 0xf8 }));
    ASSERT_TRUE(sequencer.waitForBytesSentTo("Synth A", 1));

    apply({ { Change::unplug, "Keys A" } });
    ASSERT_TRUE(waitForTheListsToShowThePluggedDevices());
    expectOpen("", "Synth A");

    ASSERT_TRUE(peer.send({ 0x06, 0x01, 0xf7 }));
    EXPECT_TRUE(sequencer.waitForBytesSentTo("Synth A", 7));
    EXPECT_EQ(sequencer.bytesSentTo("Synth A"), (Bytes { 0xf8, 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }));
}
