#include "app/MainComponent.h"

#include "app/ZorvMIDITNVApplication.h"
#include "driver/CMixerAPI.h"
#include "engine/BackgroundThread.h"
#include "engine/MidiDeviceNames.h"

namespace
{
constexpr int adapterSlots = 8;
constexpr int adapterDeviceMarker = 20;
constexpr uint32_t textLength = 256;
constexpr int devicePollMs = 1000;

// The text of an adapter's item: its slot counted from 1, its name and its location.
juce::String adapterItemText(CMixerAPI& mixer, uint16_t slot)
{
    char name[textLength] = {};
    char location[textLength] = {};
    mixer.GetDeviceNameLocation(slot, name, textLength, location, textLength);
    return juce::String(slot + 1) + ": " + juce::String(name) + " in " + juce::String(location);
}
} // namespace

MainComponent::MainComponent()
{
    midiInBox = makeList();
    midiInLabel = makeLabel("MIDI In:", juce::Justification::centredRight);
    midiOutLabel = makeLabel("MIDI Out:", juce::Justification::centredRight);
    midiOutBox = makeList();
    statusLabel = makeLabel(juce::String(), juce::Justification::centredLeft);
    adapterLabel = makeLabel("Adapter:", juce::Justification::centredRight);
    adapterBox = makeList();

    setSize(300, 122);

    // Kept open until the engine has opened its own handle on the adapters.
    auto mixer = std::make_unique<CMixerAPI>();
    scanAdapters(*mixer);

    if (gbUseMixerAPI)
        chooseAdapterMode();
    else
        choosePortMode();

    backgroundThread = std::make_unique<BackgroundThread>();
}

MainComponent::~MainComponent()
{
    // The thread must stop waiting for the message thread before we wait for it.
    backgroundThread->signalThreadShouldExit();
    backgroundThread.reset();

    if (!gbUseMixerAPI)
        stopTimer();

    midiInBox.reset();
    midiInLabel.reset();
    midiOutLabel.reset();
    midiOutBox.reset();
    statusLabel.reset();
    adapterLabel.reset();
    adapterBox.reset();
}

std::unique_ptr<juce::ComboBox> MainComponent::makeList()
{
    auto box = std::make_unique<juce::ComboBox>(juce::String());
    addAndMakeVisible(box.get(), -1);
    box->setEditableText(false);
    box->setJustificationType(juce::Justification::centredLeft);
    box->setTextWhenNothingSelected(juce::String());
    box->setTextWhenNoChoicesAvailable("(no choices)");
    box->addListener(this);
    return box;
}

std::unique_ptr<juce::Label> MainComponent::makeLabel(const juce::String& text, juce::Justification justification)
{
    auto label = std::make_unique<juce::Label>(juce::String(), text);
    addAndMakeVisible(label.get(), -1);
    label->setFont(juce::Font(15.0f, juce::Font::plain));
    label->setJustificationType(justification);
    label->setEditable(false, false, false);
    label->setColour(juce::Label::textColourId, juce::Colours::white);
    label->setColour(juce::TextEditor::textColourId, juce::Colours::black);
    label->setColour(juce::TextEditor::backgroundColourId, juce::Colour(0x00000000));
    return label;
}

void MainComponent::scanAdapters(CMixerAPI& mixer)
{
    if (mixer.Open() != 0)
        return;

    auto& app = ZorvMIDITNVApplication::get();
    for (uint16_t slot = 0; slot < adapterSlots; ++slot)
    {
        if ((mixer.GetDeviceID(slot) & 0xff) != adapterDeviceMarker)
            continue;

        adapterBox->addItem(adapterItemText(mixer, slot), slot + 1);
        if (app.adapterIndex == -1)
            app.adapterIndex = slot;
        gbUseMixerAPI = true;
    }
}

void MainComponent::chooseAdapterMode()
{
    midiInBox->setVisible(false);
    midiInLabel->setVisible(false);
    midiOutBox->setVisible(false);
    midiOutLabel->setVisible(false);

    adapterBox->setSelectedId(ZorvMIDITNVApplication::get().adapterIndex + 1, juce::dontSendNotification);
}

void MainComponent::choosePortMode()
{
    adapterLabel->setVisible(false);
    adapterBox->setVisible(false);

    fillList(*midiInBox, MidiDeviceNames::inputs(), numMidiInputs);
    fillList(*midiOutBox, MidiDeviceNames::outputs(), numMidiOutputs);
    selectStoredPorts();

    startTimer(devicePollMs);
}

// Item ids are the MIDI port index plus 1; the count is what the timer compares against.
void MainComponent::fillList(juce::ComboBox& box, const juce::StringArray& names, int& count)
{
    count = names.size();
    box.clear(juce::dontSendNotification);
    box.addItemList(names, 1);
}

void MainComponent::selectStoredPorts()
{
    int inputIndex = 0;
    int outputIndex = 0;
    ZorvMIDITNVApplication::get().getMIDIPorts(&inputIndex, &outputIndex);
    midiInBox->setSelectedId(inputIndex + 1, juce::dontSendNotification);
    midiOutBox->setSelectedId(outputIndex + 1, juce::dontSendNotification);
}

void MainComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff303030));
}

void MainComponent::resized()
{
    midiInBox->setBounds(91, 17, 200, 24);
    midiInLabel->setBounds(19, 17, 70, 24);
    midiOutLabel->setBounds(19, 49, 70, 24);
    midiOutBox->setBounds(91, 49, 200, 24);
    statusLabel->setBounds(10, 88, getWidth() - 20, 24);
    adapterLabel->setBounds(4, 32, 70, 24);
    adapterBox->setBounds(74, 32, 217, 24);
}

void MainComponent::timerCallback()
{
    // Only the numbers of devices are compared.
    bool changed = false;
    const auto inputs = MidiDeviceNames::inputs();
    if (inputs.size() != numMidiInputs)
    {
        fillList(*midiInBox, inputs, numMidiInputs);
        changed = true;
    }
    const auto outputs = MidiDeviceNames::outputs();
    if (outputs.size() != numMidiOutputs)
    {
        fillList(*midiOutBox, outputs, numMidiOutputs);
        changed = true;
    }
    if (!changed)
        return;

    selectStoredPorts();
    backgroundThread->MIDIPortsChanged();
}

void MainComponent::comboBoxChanged(juce::ComboBox* box)
{
    auto& app = ZorvMIDITNVApplication::get();
    if (box == midiInBox.get() || box == midiOutBox.get())
        app.setMIDIPorts(midiInBox->getSelectedId() - 1, midiOutBox->getSelectedId() - 1);
    else if (box == adapterBox.get())
        app.adapterIndex = adapterBox->getSelectedId() - 1;
    else
        return;

    backgroundThread->MIDIPortsChanged();
}
