#pragma once

#include "app/MidiPortChoice.h"

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

class MainAppWindow;
class StoredSettings;

// The application object: entry into and exit from the program, and the state the
// window, the settings store and the relay engine share (adapter slot, MIDI port
// indices, window rectangle).
class ZorvMIDITNVApplication : public juce::JUCEApplication
{
public:
    ZorvMIDITNVApplication();
    ~ZorvMIDITNVApplication() override;

    // The running application object; the program never makes any other.
    static ZorvMIDITNVApplication& get();

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    virtual juce::PropertiesFile::Options getPropertyFileOptionsFor(const juce::String& name);

    // Where the chosen MIDI input and output stand in the current device lists, -1 while
    // a chosen device is away; the engine opens them there.
    void getMIDIPorts(int* in, int* out);
    void setMIDIPorts(int in, int out);
    // The chosen MIDI input and output themselves, by name.
    MidiPortChoice& midiInChoice() { return midiIn; }
    MidiPortChoice& midiOutChoice() { return midiOut; }
    void setWindowPosition(juce::Rectangle<int>* position);
    // The content component's status label, or null while there is no window or content.
    juce::Label* getStatusLabel();

private:
    std::unique_ptr<StoredSettings> storedSettings;

public:
    // The chosen adapter slot index; -1 while none is chosen.
    int adapterIndex = -1;

private:
    int midiInIndex = 0;
    int midiOutIndex = 0;
    MidiPortChoice midiIn;
    MidiPortChoice midiOut;

public:
    // The window rectangle restored from the settings; all zero when none was stored.
    juce::Rectangle<int> windowPosition;

private:
    // JUCE calls shutdown even for a copy it refused before initialise ran.
    bool initialised = false;
};

// The main window; empty before initialise and after shutdown.
extern std::unique_ptr<MainAppWindow> gpMainAppWindow;
