#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class BackgroundThread;
class CMixerAPI;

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
    int numMidiInputs = 0;
    int numMidiOutputs = 0;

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
    static void fillList(juce::ComboBox& box, const juce::StringArray& names, int& count);
    void selectStoredPorts();
};
