#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <utility>
#include <vector>

// When connects to which peers failed. A peer announces itself again and again, so the
// announcements it sent while a connect to it was failing still wait in the listener
// afterwards; they say nothing new and would each cost another attempt, while other peers'
// announcements wait behind them.
class FailedConnects
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    void add(const juce::String& address, TimePoint failedAt);
    // True when an announcement from the address arrived before a connect to it failed. An
    // arrival of the clock's epoch is unknown, and never earlier. Datagrams come in the order
    // they arrived, so failures before this arrival are forgotten: no later one precedes them.
    bool announcedBeforeAFailure(const juce::String& address, TimePoint arrival);
    void clear() { failures.clear(); }

private:
    std::vector<std::pair<juce::String, TimePoint>> failures;
};
