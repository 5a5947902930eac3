#pragma once

#include <chrono>
#include <thread>

// Polls a condition until it holds or the deadline passes; true when it held.
template <typename Condition>
bool eventually(Condition&& condition, int timeoutMs = 10000, int pollMs = 2)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}
