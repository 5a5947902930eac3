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

    // The chosen devices are looked up again in the lists as they are now.
    auto& app = ZorvMIDITNVApplication::get();
    midiInputs = juce::MidiInput::getAvailableDevices();
    midiOutputs = juce::MidiOutput::getAvailableDevices();
    const int inputIndex = showDevices(*midiInBox, midiInputs, app.midiInChoice());
    const int outputIndex = showDevices(*midiOutBox, midiOutputs, app.midiOutChoice());
    app.setMIDIPorts(inputIndex, outputIndex);

    startTimer(devicePollMs);
}

// Fills the list with the devices (item ids are the MIDI port index plus 1) and selects the
// chosen one wherever it stands; nothing is selected while it is away. Returns its index.
int MainComponent::showDevices(juce::ComboBox& box, const juce::Array<juce::MidiDeviceInfo>& devices,
                               MidiPortChoice& choice)
{
    const auto names = MidiDeviceNames::of(devices);
    box.clear(juce::dontSendNotification);
    box.addItemList(names, 1);
    const int index = choice.findIn(names);
    box.setSelectedId(index + 1, juce::dontSendNotification);
    return index;
}

// Shows the devices when they differ from those shown, by name or by identifier, so that a
// device replaced by another between two ticks counts too. True when the chosen device is
// not the one it was: it came, it went, or it came back under another identifier.
bool MainComponent::followDevices(juce::ComboBox& box, juce::Array<juce::MidiDeviceInfo>& shown,
                                  const juce::Array<juce::MidiDeviceInfo>& devices, MidiPortChoice& choice, int& index)
{
    if (devices == shown)
        return false;

    const auto before = shown[index].identifier;
    shown = devices;
    index = showDevices(box, devices, choice);
    return devices[index].identifier != before;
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
    auto& app = ZorvMIDITNVApplication::get();
    int inputIndex = 0;
    int outputIndex = 0;
    app.getMIDIPorts(&inputIndex, &outputIndex);
    const bool inputChanged = followDevices(*midiInBox, midiInputs, juce::MidiInput::getAvailableDevices(),
                                            app.midiInChoice(), inputIndex);
    const bool outputChanged = followDevices(*midiOutBox, midiOutputs, juce::MidiOutput::getAvailableDevices(),
                                             app.midiOutChoice(), outputIndex);
    app.setMIDIPorts(inputIndex, outputIndex);

    // Only the side whose device changed: the other keeps what it holds in flight.
    if (inputChanged || outputChanged)
        backgroundThread->MIDIReopenPorts(inputChanged, outputChanged);
}

void MainComponent::comboBoxChanged(juce::ComboBox* box)
{
    auto& app = ZorvMIDITNVApplication::get();
    if (box == midiInBox.get())
        pickPort(*midiInBox, app.midiInChoice(), true);
    else if (box == midiOutBox.get())
        pickPort(*midiOutBox, app.midiOutChoice(), false);
    else if (box == adapterBox.get())
    {
        app.adapterIndex = adapterBox->getSelectedId() - 1;
        backgroundThread->MIDIPortsChanged();
    }
}

// The device picked is that side's choice until the next pick there; only that side reopens.
void MainComponent::pickPort(juce::ComboBox& box, MidiPortChoice& choice, bool input)
{
    auto& app = ZorvMIDITNVApplication::get();
    choice = MidiPortChoice::picked(box.getItemText(box.getSelectedItemIndex()));

    int inputIndex = 0;
    int outputIndex = 0;
    app.getMIDIPorts(&inputIndex, &outputIndex);
    (input ? inputIndex : outputIndex) = box.getSelectedId() - 1;
    app.setMIDIPorts(inputIndex, outputIndex);

    backgroundThread->MIDIReopenPorts(input, !input);
}
