/*
 * Exercises BroadcastSocket with real UDP datagrams over loopback, in namespaces of the test's
 * own. The fixture sets the host name and hosts table before a test constructs its listener,
 * because construction is when the listener looks up its own name and address. A typical test then
 * sends from a chosen loopback address, waits with waitUntilReady, takes one datagram with
 * readfrom and checks the members that the read updated. The listener has to exist before the
 * send, since a datagram to an unbound port is lost.
 */
#include "net/BroadcastSocket.h"

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace nettest;

namespace
{
constexpr int listenPort = 5645;
constexpr int bufferSize = 16384;

// Gives the namespace a host name of its own; its look-up lists two addresses, and the
// machine's own address is the last of them.
class UdpListener : public testing::Test
{
protected:
    static constexpr const char* hostName = "zorv-listener";

    // The namespace check comes first and ends the set-up when it fails, so the host name and
    // hosts file of the real machine are never changed.
    void SetUp() override
    {
        ASSERT_TRUE(inOwnNamespaces()) << "run through tests/isolate.sh";
        ASSERT_TRUE(keepNameLookupsLocal());
        ASSERT_TRUE(overlayFile("/etc/hosts", "127.0.0.1 localhost\n"
                                              "127.0.0.3 zorv-listener\n"
                                              "127.0.0.4 zorv-listener\n"));
        useHostName(hostName);
    }

    static void useHostName(const std::string& name)
    {
        ASSERT_EQ(sethostname(name.c_str(), name.size()), 0);
    }

    // Sends one datagram from a socket bound to the given address and port.
    static void sendFrom(const char* address, int port, const std::string& bytes)
    {
        // Binding to a fixed address and port is what lets a test predict hostName and portNumber.
        // The socket goes at the end of the call, so the next call can bind the same pair again.
        const Fd sender = boundSocket(SOCK_DGRAM, address, port);
        ASSERT_GE(sender.get(), 0);
        const auto target = ipv4Address("127.0.0.1", listenPort);
        ASSERT_EQ(sendto(sender.get(), bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The system begins to stamp arrivals a moment after the first socket asks for it, from a
    // work queue of its own that a loaded machine runs late; until then a datagram carries
    // the time it was read. True once a probe carries the time it came.
    bool arrivalsAreStamped(BroadcastSocket& listener)
    {
        using Clock = std::chrono::system_clock;
        // The limit uses the steady clock, which a change of system time can't move; the stamps
        // themselves are compared on the system clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            sendFrom("127.0.0.4", 6002, "probe");
            // Taken after the send returns, so a true arrival time can't be later. With the 20 ms
            // sleep, a probe sent at 100 ms and stamped on reading shows 120 or more and the loop
            // goes on; one stamped on arrival shows at most 100 and ends it.
            const auto sent = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Each round takes its own probe, 5 bytes long, so none is left queued for the test
            // that follows.
            if (listener.waitUntilReady(true, 5000) != 1 || listener.readfrom(buffer.data(), bufferSize) != 5)
                return false;
            if (listener.arrivalTime <= sent)
                return true;
        }
        return false;
    }

    // The 100 bytes past bufferSize are a guard: reads are told only of bufferSize, so any '#'
    // that changes there shows a write beyond the limit.
    std::vector<char> buffer = std::vector<char>(bufferSize + 100, '#');
};

TEST_F(UdpListener, NewListenerKnowsTheMachineAndWaitsOutTheLimit)
{
    const BroadcastSocket listener(listenPort);
    EXPECT_EQ(listener.hostName, hostName);
    EXPECT_EQ(listener.localAddress, "127.0.0.4");
    // Until a datagram arrives, hostName holds the machine's own name and the port is 0; readfrom
    // later replaces both with the sender's.
    EXPECT_EQ(listener.portNumber, 0);

    const Stopwatch clock;
    EXPECT_EQ(listener.waitUntilReady(true, 100), 0);
    EXPECT_GE(clock.elapsedMs(), 95);
    EXPECT_LT(clock.elapsedMs(), 1000);
}

TEST_F(UdpListener, DatagramRecordsItsSender)
{
    BroadcastSocket listener(listenPort);
    sendFrom("127.0.0.2", 6000, "vroz!!");

    EXPECT_EQ(listener.waitUntilReady(true, 5000), 1);
    ASSERT_EQ(listener.readfrom(buffer.data(), bufferSize), 6);
    EXPECT_EQ(std::string(buffer.data(), 6), "vroz!!");
    // Nothing is written after the 6 bytes received, not even a terminating zero.
    EXPECT_EQ(buffer[6], '#');
    EXPECT_EQ(listener.hostName, "127.0.0.2");
    EXPECT_EQ(listener.portNumber, 6000);
    EXPECT_EQ(listener.localAddress, "127.0.0.4");
}

TEST_F(UdpListener, TwoDatagramsComeOneEachInOrder)
{
    BroadcastSocket listener(listenPort);
    sendFrom("127.0.0.2", 6000, "first");
    sendFrom("127.0.0.3", 6001, "second");
    ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);

    ASSERT_EQ(listener.readfrom(buffer.data(), bufferSize), 5);
    EXPECT_EQ(std::string(buffer.data(), 5), "first");
    EXPECT_EQ(listener.hostName, "127.0.0.2");
    EXPECT_EQ(listener.portNumber, 6000);

    ASSERT_EQ(listener.readfrom(buffer.data(), bufferSize), 6);
    EXPECT_EQ(std::string(buffer.data(), 6), "second");
    EXPECT_EQ(listener.hostName, "127.0.0.3");
    EXPECT_EQ(listener.portNumber, 6001);

    // A third read finds the queue empty and returns -1 at once, so neither datagram was delivered
    // twice.
    EXPECT_EQ(listener.readfrom(buffer.data(), bufferSize), -1);
}

// An empty datagram keeps the sender members as they were, whatever they held.
class EmptyDatagram : public UdpListener, public testing::WithParamInterface<bool>
{
};

TEST_P(EmptyDatagram, GivesZeroAndKeepsTheSender)
{
    const bool afterADatagram = GetParam();
    BroadcastSocket listener(listenPort);
    if (afterADatagram)
    {
        sendFrom("127.0.0.2", 6000, "vroz");
        ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);
        ASSERT_EQ(listener.readfrom(buffer.data(), bufferSize), 4);
    }
    const juce::String senderBefore = listener.hostName;
    const int portBefore = listener.portNumber;

    sendFrom("127.0.0.3", 6001, "");
    ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);
    // Zero is a successful read of an empty datagram; -1 is kept for having nothing to take.
    EXPECT_EQ(listener.readfrom(buffer.data(), bufferSize), 0);
    EXPECT_EQ(listener.hostName, senderBefore);
    EXPECT_EQ(listener.portNumber, portBefore);
    // Checks the actual value too, since comparing before with after would also pass if both were
    // wrong.
    EXPECT_EQ(listener.hostName, afterADatagram ? "127.0.0.2" : hostName);

    // it was taken all the same
    EXPECT_EQ(listener.readfrom(buffer.data(), bufferSize), -1);
}

INSTANTIATE_TEST_SUITE_P(Senders, EmptyDatagram, testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "AfterADatagram" : "First"; });

TEST_F(UdpListener, LongDatagramDeliversItsStartAndLosesTheRest)
{
    BroadcastSocket listener(listenPort);
    std::string bytes(bufferSize + 100, 'a');
    // The repeating alphabet makes shifted or missing bytes visible, which a run of one letter
    // would hide.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    sendFrom("127.0.0.2", 6000, bytes);
    sendFrom("127.0.0.2", 6000, "next");
    ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);

    ASSERT_EQ(listener.readfrom(buffer.data(), bufferSize), bufferSize);
    EXPECT_EQ(std::string(buffer.data(), bufferSize), bytes.substr(0, bufferSize));
    EXPECT_EQ(std::string(buffer.data() + bufferSize, 100), std::string(100, '#'));

    // The 100 bytes cut from the 16484 sent are gone: this read gives the next datagram, not the
    // remainder.
    ASSERT_EQ(listener.readfrom(buffer.data(), bufferSize), 4);
    EXPECT_EQ(std::string(buffer.data(), 4), "next");
}

TEST_F(UdpListener, NothingWaitingFailsAtOnceAndChangesNothing)
{
    BroadcastSocket listener(listenPort);
    const Stopwatch clock;
    const int result = listener.readfrom(buffer.data(), bufferSize);
    // Copied at once, because later calls may overwrite errno.
    const int error = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_LT(clock.elapsedMs(), 500);
    EXPECT_EQ(listener.hostName, hostName);
    EXPECT_EQ(listener.portNumber, 0);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(UdpListener, HeldPortGivesAListenerThatNeverReceives)
{
    const Fd holder = boundSocket(SOCK_DGRAM, "0.0.0.0", listenPort);
    ASSERT_GE(holder.get(), 0);

    BroadcastSocket listener(listenPort);
    sendFrom("127.0.0.2", 6000, "vroz");
    // Proves the datagram reached the holder, so the listener's silence below isn't just a lost
    // packet.
    ASSERT_TRUE(pollFor(holder.get(), POLLIN, 5000));

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(listener.waitUntilReady(true, 100), 0);
    EXPECT_EQ(listener.readfrom(buffer.data(), bufferSize), -1);
}

TEST_F(UdpListener, SaysWhyItIsNotBoundAndBindsOnceThePortIsFree)
{
    // The temporary is destroyed at the end of this statement, which frees the port for the holder
    // below.
    EXPECT_EQ(BroadcastSocket(listenPort).bindError(), 0);

    Fd holder = boundSocket(SOCK_DGRAM, "0.0.0.0", listenPort);
    ASSERT_GE(holder.get(), 0);
    BroadcastSocket listener(listenPort);
    EXPECT_EQ(listener.bindError(), EADDRINUSE);
    EXPECT_FALSE(listener.retryBind());
    EXPECT_EQ(listener.bindError(), EADDRINUSE);

    holder.reset();
    EXPECT_TRUE(listener.retryBind());
    EXPECT_EQ(listener.bindError(), 0);
    EXPECT_TRUE(listener.retryBind()) << "a bound listener stays bound";
    sendFrom("127.0.0.2", 6000, "vroz");
    ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);
    EXPECT_EQ(listener.readfrom(buffer.data(), bufferSize), 4);
}

TEST_F(UdpListener, EachDatagramCarriesTheTimeItArrived)
{
    using Clock = std::chrono::system_clock;
    BroadcastSocket listener(listenPort);
    EXPECT_EQ(listener.arrivalTime, Clock::time_point {});
    // Must run on this listener before the measured datagram, which could otherwise carry its
    // reading time and fail the upper bound.
    ASSERT_TRUE(arrivalsAreStamped(listener));

    const auto before = Clock::now();
    sendFrom("127.0.0.2", 6000, "first");
    const auto sent = Clock::now();
    // taken well after it came: the time is its arrival, not its reading
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);
    ASSERT_EQ(listener.readfrom(buffer.data(), bufferSize), 5);
    EXPECT_GE(listener.arrivalTime, before);
    EXPECT_LE(listener.arrivalTime, sent);

    // an empty datagram leaves it, as it leaves the sender
    const auto first = listener.arrivalTime;
    sendFrom("127.0.0.3", 6001, "");
    ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);
    EXPECT_EQ(listener.readfrom(buffer.data(), bufferSize), 0);
    EXPECT_EQ(listener.arrivalTime, first);
}

TEST_F(UdpListener, HostNameThatDoesNotResolveLeavesNoLocalAddress)
{
    // The name is absent from the hosts table and look-ups stay local, so resolving it fails; the
    // listener still binds and receives.
    useHostName("zorv-unresolvable");
    BroadcastSocket listener(listenPort);
    EXPECT_EQ(listener.hostName, "zorv-unresolvable");
    EXPECT_TRUE(listener.localAddress.isEmpty());

    sendFrom("127.0.0.2", 6000, "vroz");
    ASSERT_EQ(listener.waitUntilReady(true, 5000), 1);
    EXPECT_EQ(listener.readfrom(buffer.data(), bufferSize), 4);
    EXPECT_EQ(listener.hostName, "127.0.0.2");
}

TEST_F(UdpListener, DestructionClosesTheSocket)
{
    const int descriptorsBefore = openDescriptorCount();
    {
        const BroadcastSocket listener(listenPort);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore + 1);
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    // Binding the port again shows that it was released along with the descriptor.
    EXPECT_GE(boundSocket(SOCK_DGRAM, "0.0.0.0", listenPort).get(), 0);
}
} // namespace
