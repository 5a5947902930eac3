/*
 * Copies the bytes of each incoming message into a list under a mutex and wakes the waiters, so
 * one thread can deliver MIDI while a test waits for a count or takes a snapshot.
 */
#include "alsaseq/MidiCollector.h"

#include <chrono>

void MidiCollector::handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto* data = message.getRawData();
    const std::lock_guard<std::mutex> guard(lock);
    received.emplace_back(data, data + message.getRawDataSize());
    arrived.notify_all();
}

std::vector<MidiCollector::Message> MidiCollector::messages() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return received;
}

bool MidiCollector::waitForMessages(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return received.size() >= count; });
}
