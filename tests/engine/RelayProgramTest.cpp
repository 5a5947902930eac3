// The real program's relay under a flood of datagrams from the network.

#include "net/NetTestSupport.h"
#include "support/AppUnderTest.h"
#include "support/LogFileMessages.h"
#include "support/ScriptedPeer.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <sstream>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

// Datagrams of random sizes and bytes to the discovery port, about `perSecond` a second.
void flood(const char* from, int perSecond, std::chrono::milliseconds length)
{
    const auto sender = nettest::boundSocket(SOCK_DGRAM, from, 0);
    const auto target = nettest::ipv4Address("127.0.0.1", 5645);
    std::mt19937 random(18);
    std::uniform_int_distribution<int> size(0, 1400);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> datagram(1400);

    constexpr auto slice = std::chrono::milliseconds(10);
    const int perSlice = perSecond / 100;
    const auto end = Clock::now() + length;
    for (auto next = Clock::now(); next < end; next += slice)
    {
        for (int i = 0; i < perSlice; ++i)
        {
            const auto n = static_cast<size_t>(size(random));
            for (size_t j = 0; j < n; ++j)
                datagram[j] = static_cast<unsigned char>(byte(random));
            sendto(sender.get(), datagram.data(), n, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        }
        std::this_thread::sleep_until(next + slice);
    }
}

size_t longestLine(const std::string& text)
{
    std::istringstream lines(text);
    size_t longest = 0;
    for (std::string line; std::getline(lines, line);)
        longest = std::max(longest, line.size());
    return longest;
}
} // namespace

TEST(RelayProgram, AFloodOfDatagramsCostsTheLogABoundedAmountAndAPeerIsAnsweredRightAfter)
{
    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    AppUnderTest app;
    auto& copy = app.start(display.displayName());
    ASSERT_TRUE(app.waitForOutput(0, "ZorvTarvane: Waiting for message from client... [0]")) << app.outputOf(0);

    flood("127.0.0.3", 24000, std::chrono::milliseconds(3000));

    ScriptedPeer peer;
    EXPECT_TRUE(peer.announceUntilAccepted(3000));
    EXPECT_TRUE(app.waitForOutput(0, "ZorvTarvane: Connected to 127.0.0.2"));

    copy.signal(SIGTERM);
    ASSERT_TRUE(copy.waitForExit(20000));
    EXPECT_EQ(copy.exitStatus(), 0);

    // the file, and standard error with what the system log got
    constexpr size_t bound = 100 * 1024;
    const auto logText = app.logText();
    const auto output = app.outputOf(0);
    EXPECT_LT(logText.size(), bound);
    EXPECT_LT(output.size(), bound);
    EXPECT_LT(longestLine(logText), 400u);
    // what was left out is counted; how many seconds the count takes depends on how the
    // program kept up with the flood, which a loaded machine decides
    const auto messages = logFileMessages(logText);
    EXPECT_GE(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) {
                                return message.rfind("Datagrams left out of the log [", 0) == 0;
                            }),
              1);
    EXPECT_EQ(messages.back(), ">>> ZorvTarvane shutdown <<<");
}
