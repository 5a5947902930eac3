#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <condition_variable>
#include <mutex>
#include <vector>

// Keeps every message a JUCE MIDI input delivers, for tests that wait for them.
class MidiCollector : public juce::MidiInputCallback
{
public:
    using Message = std::vector<unsigned char>;

    void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;

    std::vector<Message> messages() const;
    bool waitForMessages(size_t count, int timeoutMs = 10000) const;

private:
    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<Message> received;
};
