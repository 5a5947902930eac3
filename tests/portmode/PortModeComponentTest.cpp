#include "app/AppFixture.h"
#include "alsaseq/SequencerControl.h"
#include "app/MainComponent.h"

#include <algorithm>

namespace
{
using Device = SequencerControl::Device;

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

using Names = std::vector<std::string>;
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
        component.reset();
        AppFixture::TearDown();
    }

    void plug(const Names& inputs, const Names& outputs)
    {
        for (const auto& name : inputs)
            ASSERT_TRUE(sequencer.plug(name, Device::input));
        for (const auto& name : outputs)
            ASSERT_TRUE(sequencer.plug(name, Device::output));
    }

    void build(int input = 0, int output = 0)
    {
        app().setMIDIPorts(input, output);
        component = std::make_unique<MainComponent>();
    }

    size_t reopenings() const
    {
        const auto messages = logMessages();
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), "MIDIOpenPorts"));
    }

    size_t countOf(const std::string& message) const
    {
        const auto messages = logMessages();
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
    }

    // Waits for the next timer tick that sees a change of the device counts.
    bool waitForReopenings(size_t count) { return pumpUntil([&] { return reopenings() >= count; }, 5000); }

    // Lets at least one tick pass.
    static void letATickPass() { pumpUntil([] { return false; }, 1500); }

    juce::ComboBox& inputs() const { return *component->midiInBox; }
    juce::ComboBox& outputs() const { return *component->midiOutBox; }

    SequencerControl sequencer;
    std::unique_ptr<MainComponent> component;
};

TEST_F(PortModeComponent, FillsBothListsFromTheDevicesAndOpensTheStoredIndices)
{
    plug({ "Keys A", "Keys B" }, { "Synth A", "Synth B", "Synth C" });
    build(1, 2);
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys A", "Keys B" }));
    EXPECT_EQ(itemTexts(outputs()), (Names { "Synth A", "Synth B", "Synth C" }));
    EXPECT_EQ(inputs().getSelectedId(), 2);
    EXPECT_EQ(outputs().getSelectedId(), 3);
    EXPECT_TRUE(sequencer.waitForConnections("Keys B", 1));
    EXPECT_TRUE(sequencer.waitForConnections("Synth C", 1));
}

TEST_F(PortModeComponent, AnEmptyInputListOffersNoChoices)
{
    plug({}, { "Synth A" });
    build();
    EXPECT_EQ(inputs().getNumItems(), 0);
    EXPECT_EQ(inputs().getSelectedId(), 0);
    EXPECT_EQ(inputs().getTextWhenNoChoicesAvailable(), "(no choices)");
    EXPECT_EQ(inputs().getText(), "");
    EXPECT_EQ(countOf("MidiInput::openDevice FAILED!"), 1u);
}

TEST_F(PortModeComponent, ATickRefillsOnlyTheListWhoseCountChangedAndReopensOnce)
{
    plug({ "Keys A" }, { "Synth A", "Synth B" });
    build(0, 1);
    const auto before = reopenings();

    // one input more, and an output replaced by another: only the inputs' count changed
    ASSERT_TRUE(sequencer.plug("Keys B", Device::input));
    ASSERT_TRUE(sequencer.unplug("Synth A"));
    ASSERT_TRUE(sequencer.plug("Synth Z", Device::output));
    ASSERT_TRUE(waitForReopenings(before + 1));
    letATickPass();

    EXPECT_EQ(reopenings(), before + 1) << "reopened once for the one change";
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys A", "Keys B" }));
    EXPECT_EQ(itemTexts(outputs()), (Names { "Synth A", "Synth B" })) << "the outputs were refilled";
    EXPECT_EQ(inputs().getSelectedId(), 1);
    EXPECT_EQ(outputs().getSelectedId(), 2);

    // a device removed: the inputs again
    ASSERT_TRUE(sequencer.unplug("Keys B"));
    ASSERT_TRUE(waitForReopenings(before + 2));
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys A" }));
    EXPECT_EQ(inputs().getSelectedId(), 1);
    EXPECT_EQ(outputs().getSelectedId(), 2);
}

TEST_F(PortModeComponent, ADeviceRemovedAheadOfTheChosenInputMovesTheChoiceToTheNextDevice)
{
    plug({ "Keys A", "Keys B", "Keys C" }, { "Synth A" });
    build(1, 0);
    ASSERT_TRUE(sequencer.waitForConnections("Keys B", 1));
    const auto before = reopenings();

    ASSERT_TRUE(sequencer.unplug("Keys A"));
    ASSERT_TRUE(waitForReopenings(before + 1));
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys B", "Keys C" }));
    EXPECT_EQ(inputs().getSelectedId(), 2);
    EXPECT_EQ(inputs().getText(), "Keys C");
    EXPECT_TRUE(sequencer.waitForConnections("Keys C", 1));
    EXPECT_TRUE(sequencer.waitForConnections("Keys B", 0));
}

TEST_F(PortModeComponent, TheChosenLastOutputRemovedAndPluggedBackIsOpenedAgain)
{
    plug({ "Keys A" }, { "Synth A", "Synth B" });
    build(0, 1);
    ASSERT_TRUE(sequencer.waitForConnections("Synth B", 1));
    const auto before = reopenings();

    ASSERT_TRUE(sequencer.unplug("Synth B"));
    ASSERT_TRUE(waitForReopenings(before + 1));
    EXPECT_EQ(itemTexts(outputs()), (Names { "Synth A" }));
    EXPECT_EQ(outputs().getSelectedId(), 0);
    EXPECT_EQ(outputs().getText(), "");
    EXPECT_EQ(countOf("MidiOutput::openDevice FAILED!"), 1u);
    EXPECT_EQ(sequencer.connections("Synth A"), 0);

    ASSERT_TRUE(sequencer.plug("Synth B", Device::output));
    ASSERT_TRUE(waitForReopenings(before + 2));
    EXPECT_EQ(outputs().getSelectedId(), 2);
    EXPECT_EQ(countOf("MidiOutput [Synth B]"), 2u);
    EXPECT_TRUE(sequencer.waitForConnections("Synth B", 1));
}

TEST_F(PortModeComponent, NamesChangingWithEqualCountsGoUnnoticed)
{
    plug({ "Keys A" }, { "Synth A" });
    build();
    const auto before = reopenings();

    ASSERT_TRUE(sequencer.unplug("Keys A"));
    ASSERT_TRUE(sequencer.plug("Keys Z", Device::input));
    letATickPass();
    letATickPass();
    EXPECT_EQ(reopenings(), before);
    EXPECT_EQ(itemTexts(inputs()), (Names { "Keys A" }));
}
