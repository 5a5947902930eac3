#include "engine/DatagramLogBudget.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// One datagram of a run, at a time of the budget's clock.
struct Arrival
{
    uint32_t atMs;
    int lines;
    bool allowed;
    uint32_t leftOutTakenFirst; // what a take right before it gives
};

struct BudgetCase
{
    const char* name;
    uint32_t startMs;
    std::vector<Arrival> arrivals;
};

void PrintTo(const BudgetCase& budgetCase, std::ostream* out)
{
    *out << budgetCase.name;
}

class Budget : public testing::TestWithParam<BudgetCase>
{
};
} // namespace

// A budget of 6 lines a second: three datagrams of two lines each.
TEST_P(Budget, LogsUpToItsLinesEachSecondAndCountsTheRestForThatSecond)
{
    DatagramLogBudget budget(6);
    const auto& run = GetParam();
    for (const auto& arrival : run.arrivals)
    {
        const uint32_t now = run.startMs + arrival.atMs;
        EXPECT_EQ(budget.takeLeftOut(now), arrival.leftOutTakenFirst) << "at " << arrival.atMs;
        EXPECT_EQ(budget.allows(arrival.lines, now), arrival.allowed) << "at " << arrival.atMs;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Budget,
    testing::Values(
        BudgetCase { "WithinTheBudget", 1000, { { 0, 2, true, 0 }, { 10, 2, true, 0 }, { 999, 2, true, 0 } } },
        // counted for the second they fell in, and given only once it is over
        BudgetCase { "BeyondItInOneSecond",
                     1000,
                     { { 0, 2, true, 0 },
                       { 1, 2, true, 0 },
                       { 2, 2, true, 0 },
                       { 3, 2, false, 0 },
                       { 500, 3, false, 0 },
                       { 999, 2, false, 0 },
                       { 1000, 2, true, 3 } } },
        // a count for each second of a flood, not one at its end
        BudgetCase { "AFloodOverThreeSeconds",
                     1000,
                     { { 0, 2, true, 0 },
                       { 1, 2, true, 0 },
                       { 2, 2, true, 0 },
                       { 3, 2, false, 0 },
                       { 1000, 2, true, 1 },
                       { 1001, 2, true, 0 },
                       { 1002, 2, true, 0 },
                       { 1003, 2, false, 0 },
                       { 1004, 2, false, 0 },
                       { 2000, 2, true, 2 } } },
        // a line that does not fit leaves room for one that does
        BudgetCase { "ALongerDatagramDoesNotFitWhereAShorterOneDoes",
                     1000,
                     { { 0, 2, true, 0 }, { 1, 3, true, 0 }, { 2, 2, false, 0 }, { 3, 1, true, 0 } } },
        // the second starts at the first datagram after a quiet spell, not on a fixed grid
        BudgetCase { "ASecondStartsWithItsFirstDatagram",
                     1000,
                     { { 0, 6, true, 0 }, { 1, 2, false, 0 }, { 5000, 6, true, 1 }, { 5999, 2, false, 0 },
                       { 6000, 2, true, 1 } } },
        // the millisecond counter wraps around after about 49 days
        BudgetCase { "AcrossTheCountersWrapAround",
                     0xffffff00u,
                     { { 0, 6, true, 0 }, { 0x80, 2, false, 0 }, { 0x100, 2, false, 0 }, { 0x3e8, 2, true, 2 } } }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });
