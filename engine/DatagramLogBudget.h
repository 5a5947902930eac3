#pragma once

#include <cstdint>

// How much of the log the datagrams that reach the listener may take. Anyone on the network
// can send them as fast as they like, so only so many of their lines are written in each
// second; the datagrams beyond that are counted instead, for one line that says how many.
class DatagramLogBudget
{
public:
    explicit DatagramLogBudget(int linesPerSecond);

    // True when a datagram's lines fit into the present second; otherwise it is counted.
    // A second that is over gives way to a new one here, so the count of the one before is
    // to be taken first, at the same time.
    bool allows(int lines, uint32_t nowMs);
    // How many datagrams were counted since the last call, once the second they fell in is
    // over; 0 when none, or when it is too early.
    uint32_t takeLeftOut(uint32_t nowMs);

private:
    bool secondIsOver(uint32_t nowMs) const;

    const int linesPerSecond;
    bool counting = false;
    uint32_t secondStartMs = 0;
    int linesThisSecond = 0;
    uint32_t leftOut = 0;
};
