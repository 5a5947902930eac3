/*
 * Runs the real program on a private X server and judges it from outside, by exit status, output,
 * log and settings file. Each test waits for the launch line before it acts, so signals and second
 * copies meet a program that is already up. Copies are numbered by start order, and all of them
 * share one home folder and log.
 */
#include "support/AppUnderTest.h"
#include "support/LogFileMessages.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace
{
const std::string launchLine = ">>> ZorvTarvane launch <<<";
const std::string shutdownLine = ">>> ZorvTarvane shutdown <<<";

class QuitBySignal : public testing::TestWithParam<int>
{
};
} // namespace

TEST_P(QuitBySignal, RunsTheNormalShutdownAndExitsWithZero)
{
    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    AppUnderTest app;

    auto& copy = app.start(display.displayName());
    ASSERT_TRUE(app.waitForOutput(0, launchLine)) << app.outputOf(0);

    copy.signal(GetParam());
    ASSERT_TRUE(copy.waitForExit(10000));
    EXPECT_EQ(copy.exitStatus(), 0);

    const auto messages = logFileMessages(app.logText());
    // Three messages are the least that can hold the row of asterisks, the launch line and a
    // separate shutdown line.
    ASSERT_GE(messages.size(), 3u) << app.logText();
    EXPECT_EQ(messages[0], std::string(60, '*'));
    EXPECT_EQ(messages[1], launchLine);
    EXPECT_EQ(messages.back(), shutdownLine);
}

// The abbreviation has no SIG prefix, so SIGTERM becomes the test name suffix TERM.
INSTANTIATE_TEST_SUITE_P(Signals, QuitBySignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& paramInfo) { return std::string(sigabbrev_np(paramInfo.param)); });

TEST(SecondCopy, EndsAtOnceWithZeroWithoutLogOrSettings)
{
    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    AppUnderTest app;

    auto& first = app.start(display.displayName());
    ASSERT_TRUE(app.waitForOutput(0, launchLine)) << app.outputOf(0);

    mkdir((app.homeFolder() + "/Zorv").c_str(), 0755);
    const std::string stored = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES/>\n";
    // Planted while the first copy runs, so that a write by the second copy would show.
    TempFolder::writeFile(app.settingsFile(), stored);
    struct stat before {};
    ASSERT_EQ(stat(app.settingsFile().c_str(), &before), 0);

    auto& second = app.start(display.displayName());
    ASSERT_TRUE(second.waitForExit(10000));
    EXPECT_EQ(second.exitStatus(), 0);
    EXPECT_EQ(app.outputOf(1), "");

    struct stat after {};
    ASSERT_EQ(stat(app.settingsFile().c_str(), &after), 0);
    EXPECT_EQ(TempFolder::readFile(app.settingsFile()), stored);
    // Equal text alone would miss a rewrite with the same content; the modification time, compared
    // to the nanosecond, reveals it.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(first.hasExited());

    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit(10000));
    // Read after the first copy has ended, when its shutdown line is written; a count of 2 would
    // mean that the second copy had logged too.
    const auto messages = logFileMessages(app.logText());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), launchLine), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), shutdownLine), 1);
}
