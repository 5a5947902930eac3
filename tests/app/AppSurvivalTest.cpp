// The real program where what it writes to, or waits on, stops answering or answers
// slowly: a standard error that nobody reads, and an adapter driver that stalls or is slow.

#include "XWindowProbe.h"
#include "support/AppUnderTest.h"
#include "support/ChildProcess.h"
#include "support/DriverProgram.h"
#include "support/Eventually.h"
#include "support/LogFileMessages.h"
#include "support/ScriptedPeer.h"
#include "support/SettingsFileValues.h"
#include "support/XvfbDisplay.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <thread>
#include <unistd.h>

namespace
{
const std::string title = "Zorv Tarvane";
const std::string firstLine(60, '*');
const std::string launchLine = ">>> ZorvTarvane launch <<<";
const std::string shutdownLine = ">>> ZorvTarvane shutdown <<<";
const std::string forcedKill = "killing thread by force";
// A quit request ends the program within this; its relay thread is waited for 1000 ms at most.
constexpr int quitLimitMs = 2000;

// What every normal end leaves: the whole log, from its first line to the shut-down
// line, and the settings with the window's position.
void expectEndedNormally(const AppUnderTest& app, const std::string& adapter)
{
    const auto messages = logFileMessages(app.logText());
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], firstLine);
    EXPECT_EQ(messages[1], launchLine);
    EXPECT_EQ(messages.back(), shutdownLine);

    std::map<std::string, std::string> values;
    for (const auto& [key, value] : settingsFileValues(app.settingsFile()))
        values[key] = value;
    EXPECT_EQ(values.count("WindowPosition"), 1u) << TempFolder::readFile(app.settingsFile());
    EXPECT_EQ(values.count("Adapter") != 0 ? values.at("Adapter") : "none", adapter);
}

// Starts the program as a shell does, with the broken-pipe signal at its default.
std::unique_ptr<ChildProcess> startWithDefaultSignals(const ChildProcess::Options& options)
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    struct sigaction previous = {};
    sigaction(SIGPIPE, &byDefault, &previous);
    auto child = std::make_unique<ChildProcess>(options);
    sigaction(SIGPIPE, &previous, nullptr);
    return child;
}
} // namespace

TEST(StandardErrorWithoutReader, TheProgramRunsOnAndEndsNormally)
{
    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    XWindowProbe probe(display.displayName());
    ASSERT_TRUE(probe.connected());
    AppUnderTest app;

    // Standard output and error: a pipe whose reader is gone before the program logs.
    // The program opens the pipe anew through our descriptor, while we still read it.
    int pipeEnds[2] = { -1, -1 };
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const auto writeEnd = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pipeEnds[1]);
    auto copy = startWithDefaultSignals(ChildProcess::Options {
        { ZORV_APP_PATH }, app.workingDirectory(), { { "HOME", app.homeFolder() }, { "DISPLAY", display.displayName() } },
        writeEnd, false });
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    ASSERT_TRUE(copy->started());

    EXPECT_NE(probe.waitForWindow(title), 0u);
    EXPECT_FALSE(copy->hasExited()) << "ended with " << copy->exitStatus();

    copy->signal(SIGTERM);
    ASSERT_TRUE(copy->waitForExit(20000));
    EXPECT_EQ(copy->exitStatus(), 0);
    expectEndedNormally(app, "-1");
}

namespace
{
// The real program on an X server of its own, started as a user starts it.
struct ShownProgram
{
    // Returns once the window is shown and the relay runs.
    void start()
    {
        ASSERT_TRUE(display.running());
        ASSERT_TRUE(probe.connected());
        copy = &app.start(display.displayName());
        ASSERT_NE(probe.waitForWindow(title), 0u) << app.outputOf(0);
        // the relay shows its first status once initialise has returned and the event loop runs
        ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: Disconnected")) << app.outputOf(0);
    }

    XvfbDisplay display;
    XWindowProbe probe { display.displayName() };
    AppUnderTest app;
    ChildProcess* copy = nullptr;
};

enum class StallMoment
{
    beforeTheProgramStarts,
    whileAPeerIsConnected,
};

void PrintTo(StallMoment moment, std::ostream* out)
{
    *out << (moment == StallMoment::beforeTheProgramStarts ? "before the program starts" : "while a peer is connected");
}

class StalledDriver : public testing::TestWithParam<StallMoment>
{
};
} // namespace

TEST_P(StalledDriver, AQuitSignalStillEndsTheProgramNormallyAndInTime)
{
    const bool stallsFirst = GetParam() == StallMoment::beforeTheProgramStarts;
    DriverProgram driver({ "--adapter", "name=Desk", "location=Studio" });
    ASSERT_TRUE(driver.waitForOutput("ready\n"));
    if (stallsFirst)
        driver.stall();

    ShownProgram program;
    ASSERT_NO_FATAL_FAILURE(program.start());
    auto& app = program.app;
    auto& copy = *program.copy;

    ScriptedPeer peer;
    if (!stallsFirst)
    {
        ASSERT_TRUE(peer.listening());
        ASSERT_TRUE(peer.announceUntilAccepted());
        ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: Connected to 127.0.0.2")) << app.outputOf(0);
        ASSERT_TRUE(peer.send({ 0x90, 0x3c, 0x7f }));
        ASSERT_TRUE(driver.waitForOutput("write 0 903c7f\n")) << app.outputOf(0);

        driver.stall();
        // the relay's next driver call waits for an answer that never comes
        ASSERT_TRUE(peer.send({ 0x80, 0x3c, 0x00 }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    copy.signal(SIGTERM);
    EXPECT_TRUE(copy.waitForExit(quitLimitMs)) << app.outputOf(0);
    ASSERT_TRUE(copy.waitForExit(20000));
    EXPECT_EQ(copy.exitStatus(), 0) << app.outputOf(0);
    EXPECT_EQ(app.outputOf(0).find(forcedKill), std::string::npos) << app.outputOf(0);
    // a driver that never answered the scan is no adapter
    expectEndedNormally(app, stallsFirst ? "-1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Moments, StalledDriver,
                         testing::Values(StallMoment::beforeTheProgramStarts, StallMoment::whileAPeerIsConnected),
                         [](const auto& paramInfo) {
                             return std::string(paramInfo.param == StallMoment::beforeTheProgramStarts
                                                    ? "BeforeTheProgramStarts"
                                                    : "WhileAPeerIsConnected");
                         });

namespace
{
struct SlowDriverCase
{
    const char* name;
    int replyMs;          // how long the driver takes to answer each call
    bool quitDuringWrite; // else the quit waits until every byte has reached the adapter
};

void PrintTo(const SlowDriverCase& slow, std::ostream* out)
{
    *out << slow.name;
}

class SlowDriver : public testing::TestWithParam<SlowDriverCase>
{
};

std::vector<uint8_t> bytesToRelay(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 128) & 0xff);
    return bytes;
}
} // namespace

// 16,000 bytes from the peer are eight driver writes, each answered only after the reply time.
TEST_P(SlowDriver, AQuitEndsTheProgramNormallyAndTheAdapterHasTheStartOfWhatWasSent)
{
    const auto& slow = GetParam();
    DriverProgram driver({ "--adapter", "delay=" + std::to_string(slow.replyMs) });
    ASSERT_TRUE(driver.waitUntilReady());

    ShownProgram program;
    ASSERT_NO_FATAL_FAILURE(program.start());
    auto& app = program.app;
    auto& copy = *program.copy;

    ScriptedPeer peer;
    ASSERT_TRUE(peer.listening());
    ASSERT_TRUE(peer.announceUntilAccepted());
    ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: Connected to 127.0.0.2")) << app.outputOf(0);
    const auto sent = bytesToRelay(16000);
    ASSERT_TRUE(peer.send(sent));
    const size_t awaited = slow.quitDuringWrite ? 1 : sent.size();
    ASSERT_TRUE(eventually([&] { return driver.written(0).size() >= awaited; }, 30000)) << app.outputOf(0);

    copy.signal(SIGTERM);
    EXPECT_TRUE(copy.waitForExit(quitLimitMs)) << app.outputOf(0);
    ASSERT_TRUE(copy.waitForExit(20000));
    EXPECT_EQ(copy.exitStatus(), 0) << app.outputOf(0);
    EXPECT_EQ(app.outputOf(0).find(forcedKill), std::string::npos) << app.outputOf(0);
    expectEndedNormally(app, "0");

    const auto written = driver.written(0);
    ASSERT_LE(written.size(), sent.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), sent.begin())) << "not the start of what was sent";
    // what a write cut short by the quit leaves unsent is counted in the log
    const auto dropped = "MIDIWrite cut short: " + std::to_string(sent.size() - written.size()) + " bytes dropped!";
    const auto messages = logFileMessages(app.logText());
    if (!slow.quitDuringWrite)
    {
        EXPECT_EQ(written.size(), sent.size());
    }
    else if (slow.replyMs > 0)
    {
        EXPECT_NE(std::find(messages.begin(), messages.end(), dropped), messages.end()) << app.logText();
    }
}

INSTANTIATE_TEST_SUITE_P(ReplyTimes, SlowDriver,
                         testing::Values(SlowDriverCase { "Prompt", 0, true },
                                         SlowDriverCase { "Slow", 150, true },
                                         SlowDriverCase { "NearTheDeadline", 250, true },
                                         SlowDriverCase { "PromptWithoutAQuitDuringTheWrite", 0, false },
                                         SlowDriverCase { "NearTheDeadlineWithoutAQuitDuringTheWrite", 250, false }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });
