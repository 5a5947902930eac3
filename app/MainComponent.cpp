#include "app/MainComponent.h"

#include "app/ZorvMIDITNVApplication.h"
#include "driver/CMixerAPI.h"
#include "engine/BackgroundThread.h"
#include "engine/MidiDeviceNames.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace
{
constexpr int adapterSlots = 8;
constexpr int adapterDeviceMarker = 20;
constexpr uint32_t textLength = 256;
constexpr int devicePollMs = 1000;

// The number of bytes that a UTF-8 character starting with this byte has; 0 for a byte
// that starts none.
size_t declaredLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xe0) == 0xc0)
        return 2;
    if ((lead & 0xf0) == 0xe0)
        return 3;
    if ((lead & 0xf8) == 0xf0)
        return 4;
    return 0;
}

bool isContinuation(unsigned char byte)
{
    return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 character at the start of the bytes, or 0 (cut
// short, broken, overlong, a surrogate or beyond U+10FFFF).
size_t characterLength(const unsigned char* bytes, size_t available)
{
    static constexpr uint32_t leadBits[] = { 0, 0x7f, 0x1f, 0x0f, 0x07 };
    static constexpr uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    const size_t length = declaredLength(bytes[0]);
    if (length == 0 || length > available)
        return 0;
    uint32_t code = bytes[0] & leadBits[length];
    for (size_t i = 1; i < length; ++i)
    {
        if (!isContinuation(bytes[i]))
            return 0;
        code = (code << 6) | (bytes[i] & 0x3fu);
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return code < smallest[length] || code > 0x10ffff || surrogate ? 0 : length;
}

// Whether the bytes are a character's start that the end of the text cut short.
bool isCutShort(const unsigned char* bytes, size_t available)
{
    if (declaredLength(bytes[0]) <= available)
        return false;
    return std::all_of(bytes + 1, bytes + available, isContinuation);
}

// The driver's texts are UTF-8, ending with a zero byte or at the end of their buffer. A
// character cut short by that bound is dropped; any other byte that is not UTF-8 shows as
// U+FFFD, so that it neither garbles the rest nor reaches JUCE as invalid text.
juce::String driverText(const char* buffer, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    const size_t end = strnlen(buffer, size);
    std::string text;
    for (size_t at = 0; at < end;)
    {
        if (const size_t length = characterLength(bytes + at, end - at); length > 0)
        {
            text.append(buffer + at, length);
            at += length;
        }
        else if (isCutShort(bytes + at, end - at))
            break;
        else
        {
            text += "\xef\xbf\xbd";
            ++at;
        }
    }
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// The text of an adapter's item: its slot counted from 1, its name and its location.
juce::String adapterItemText(CMixerAPI& mixer, uint16_t slot)
{
    char name[textLength] = {};
    char location[textLength] = {};
    mixer.GetDeviceNameLocation(slot, name, textLength, location, textLength);
    return juce::String(slot + 1) + ": " + driverText(name, textLength) + " in " + driverText(location, textLength);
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
