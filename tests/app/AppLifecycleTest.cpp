#include "support/AppUnderTest.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/stat.h>

namespace
{
const std::string launchLine = ">>> ZorvTarvane launch <<<";
const std::string shutdownLine = ">>> ZorvTarvane shutdown <<<";

// The messages of the log file, without their time stamps.
std::vector<std::string> messagesOf(const std::string& logText)
{
    std::vector<std::string> messages;
    const std::regex stamped("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)");
    size_t start = 0;
    for (size_t end; (end = logText.find('\n', start)) != std::string::npos; start = end + 1)
    {
        const auto line = logText.substr(start, end - start);
        std::smatch match;
        messages.push_back(std::regex_match(line, match, stamped) ? match[1].str() : "unstamped: " + line);
    }
    return messages;
}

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

    const auto messages = messagesOf(app.logText());
    ASSERT_GE(messages.size(), 3u) << app.logText();
    EXPECT_EQ(messages[0], std::string(60, '*'));
    EXPECT_EQ(messages[1], launchLine);
    EXPECT_EQ(messages.back(), shutdownLine);
}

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
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(first.hasExited());

    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit(10000));
    const auto messages = messagesOf(app.logText());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), launchLine), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), shutdownLine), 1);
}
