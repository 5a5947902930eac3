#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class BackgroundThread;
class CMixerAPI;
class MidiPortChoice;

// The window's content: the adapter list, or the MIDI input and output lists, each with
// its caption, and the status line beneath. Its constructor decides between adapter mode
// and port mode and starts the relay engine; its destructor stops the engine before any
// widget goes.
class MainComponent : public juce::Component, public juce::ComboBox::Listener, public juce::Timer
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void comboBoxChanged(juce::ComboBox* box) override;

private:
    std::unique_ptr<BackgroundThread> backgroundThread;
    // The devices the port lists show, as the timer last saw them (port mode).
    juce::Array<juce::MidiDeviceInfo> midiInputs;
    juce::Array<juce::MidiDeviceInfo> midiOutputs;

public:
    // Owned here although they are children of the component; the destructor deletes
    // them in this order.
    std::unique_ptr<juce::ComboBox> midiInBox;
    std::unique_ptr<juce::Label> midiInLabel;
    std::unique_ptr<juce::Label> midiOutLabel;
    std::unique_ptr<juce::ComboBox> midiOutBox;
    // The relay engine writes the connection status here.
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<juce::Label> adapterLabel;
    std::unique_ptr<juce::ComboBox> adapterBox;

private:
    std::unique_ptr<juce::ComboBox> makeList();
    std::unique_ptr<juce::Label> makeLabel(const juce::String& text, juce::Justification justification);
    void scanAdapters(CMixerAPI& mixer);
    void chooseAdapterMode();
    void choosePortMode();
    static int showDevices(juce::ComboBox& box, const juce::Array<juce::MidiDeviceInfo>& devices, MidiPortChoice& choice);
    static bool followDevices(juce::ComboBox& box, juce::Array<juce::MidiDeviceInfo>& shown,
                              const juce::Array<juce::MidiDeviceInfo>& devices, MidiPortChoice& choice, int& index);
    void pickPort(juce::ComboBox& box, MidiPortChoice& choice, bool input);
};
