/*
 * Keeps pairs of address and failure time, and prunes them against each known arrival before
 * searching for the address.
 */
#include "engine/FailedConnects.h"

#include <algorithm>

void FailedConnects::add(const juce::String& address, TimePoint failedAt)
{
    failures.emplace_back(address, failedAt);
}

bool FailedConnects::announcedBeforeAFailure(const juce::String& address, TimePoint arrival)
{
    // Left to go on, the epoch would precede the failures and match any kept for this address.
    if (arrival == TimePoint {})
        return false;

    failures.erase(std::remove_if(failures.begin(), failures.end(),
                                  [&](const auto& failure) { return failure.second <= arrival; }),
                   failures.end());
    return std::any_of(failures.begin(), failures.end(),
                       [&](const auto& failure) { return failure.first == address; });
}
