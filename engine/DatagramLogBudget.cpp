/*
 * Counts log lines in one-second windows, each opened by the first datagram that asks once the
 * previous window is over, not by a clock tick.
 */
#include "engine/DatagramLogBudget.h"

#include <utility>

namespace
{
constexpr uint32_t secondMs = 1000;
}

DatagramLogBudget::DatagramLogBudget(int linesEachSecond)
    : linesPerSecond(linesEachSecond)
{
}

bool DatagramLogBudget::allows(int lines, uint32_t nowMs)
{
    if (!counting || secondIsOver(nowMs))
    {
        counting = true;
        secondStartMs = nowMs;
        linesThisSecond = 0;
    }

    // With a limit of 10 and 9 used, a two-line datagram is left out whole, yet a later one-line
    // datagram fits.
    if (linesThisSecond + lines <= linesPerSecond)
    {
        linesThisSecond += lines;
        return true;
    }
    ++leftOut;
    return false;
}

uint32_t DatagramLogBudget::takeLeftOut(uint32_t nowMs)
{
    if (leftOut == 0 || !secondIsOver(nowMs))
        return 0;
    return std::exchange(leftOut, 0u);
}

bool DatagramLogBudget::secondIsOver(uint32_t nowMs) const
{
    // unsigned, so that the counter's wrap-around does no harm
    return nowMs - secondStartMs >= secondMs;
}
