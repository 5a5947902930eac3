#include "net/NonBlockingSocket.h"

#include "NetTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <tuple>
#include <vector>

using namespace nettest;

namespace
{
constexpr const char* rejectingAddress = "127.0.0.10";

// Routes and the resolver belong to this namespace alone.
class TcpClientSocket : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inOwnNamespaces()) << "run through tests/isolate.sh";
        // turns connects to this address away at once, from inside connect itself
        ASSERT_TRUE(run("ip route add unreachable " + std::string(rejectingAddress) + "/32 table local"));
        ASSERT_TRUE(keepNameLookupsLocal());
    }

    // An idle object fails every use at once.
    static void expectIdle(NonBlockingSocket& socket)
    {
        char buffer[4] = {};
        EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
        EXPECT_EQ(socket.write(buffer, sizeof buffer), -1);
        EXPECT_EQ(socket.waitUntilReady(true, 1000), -1);
    }

    // Connects to a listener of its own; the test gets the object and the server's end.
    void connectToListener()
    {
        ASSERT_TRUE(socket.connect(listener.address(), listener.port(), 3000));
        server = listener.accept();
        ASSERT_GE(server.get(), 0);
    }

    TcpListener listener;
    NonBlockingSocket socket;
    Fd server;
};

TEST_F(TcpClientSocket, ConnectLeavesTheSocketNonBlockingWithItsOptions)
{
    connectToListener();

    // the object's descriptor is the one bound to the address the server sees as its peer
    const int handle = descriptorBoundTo(peerAddress(server.get()));
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(isNonBlocking(handle));
    // Linux reports twice the buffer size that was set
    EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_RCVBUF), 2 * 65536);
    EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_SNDBUF), 2 * 65536);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(TcpClientSocket, ReadTakesWhatHasArrivedInOneRead)
{
    connectToListener();
    EXPECT_EQ(socket.waitUntilReady(true, 0), 0);

    const char sent[10] = { 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j' };
    ASSERT_EQ(send(server.get(), sent, sizeof sent, 0), 10);
    ASSERT_TRUE(eventually([&] { return socket.waitUntilReady(true, 0) == 1; }));

    std::vector<char> buffer(16384);
    ASSERT_EQ(socket.read(buffer.data(), 16384), 10);
    EXPECT_EQ(std::string(buffer.data(), 10), std::string(sent, 10));
    EXPECT_EQ(socket.waitUntilReady(true, 0), 0);
}

TEST_F(TcpClientSocket, EndOfStreamFailsEveryReadWhileConnected)
{
    connectToListener();
    server.reset();
    ASSERT_TRUE(eventually([&] { return socket.waitUntilReady(true, 0) != 0; }));

    char buffer[16];
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(socket.waitUntilReady(true, 0), 1);
        EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
    }
}

// The error a wait takes from the socket is gone from it; when the system has ended the
// connection with it, the reads that find the end of the stream report it.
TEST_F(TcpClientSocket, ReadsAfterTheSystemEndedTheConnectionGiveTheReason)
{
    connectToListener();
    resetConnection(server);
    ASSERT_EQ(socket.waitUntilReady(true, 5000), -1);

    char buffer[16];
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(socket.waitUntilReady(true, 0), 1);
        errno = 0;
        EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }

    // a new connection starts without it
    ASSERT_TRUE(socket.connect(listener.address(), listener.port(), 3000));
    server = listener.accept();
    server.reset();
    ASSERT_TRUE(eventually([&] { return socket.waitUntilReady(true, 0) == 1; }));
    errno = EDOM;
    EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EDOM) << "an end of stream leaves errno as it was";
}

TEST_F(TcpClientSocket, APassingErrorLeavesTheConnectionAsItWas)
{
    connectToListener();
    const int handle = descriptorBoundTo(peerAddress(server.get()));
    ASSERT_TRUE(meetHostUnreachable(handle));
    EXPECT_EQ(socket.waitUntilReady(true, 0), -1);

    char buffer[16];
    EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(send(server.get(), "abc", 3, 0), 3);
    ASSERT_TRUE(eventually([&] { return socket.waitUntilReady(true, 0) == 1; }));
    EXPECT_EQ(socket.read(buffer, sizeof buffer), 3);
}

TEST_F(TcpClientSocket, APassingErrorIsNoReasonForAnEndThatTheSystemDidNotCause)
{
    connectToListener();
    const int handle = descriptorBoundTo(peerAddress(server.get()));
    ASSERT_TRUE(meetHostUnreachable(handle));
    EXPECT_EQ(socket.waitUntilReady(true, 0), -1);

    // the peer closes: the end of the stream, as from any peer
    server.reset();
    ASSERT_TRUE(eventually([&] { return socket.waitUntilReady(true, 0) == 1; }));
    char buffer[16];
    errno = EDOM;
    EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EDOM);
}

TEST_F(TcpClientSocket, IdleObjectFailsAtOnceAndLeavesErrnoAlone)
{
    const Stopwatch clock;
    errno = EDOM;
    expectIdle(socket);
    EXPECT_EQ(errno, EDOM);
    EXPECT_LT(clock.elapsedMs(), 500);

    socket.close();
    socket.close();
    expectIdle(socket);
}

//==============================================================================
// Every way a connect fails leaves the object idle with no descriptor open, with or
// without a way to abort it.
enum class Failure { rejectedAtOnce, refusedDuringWait, unresolvable };

struct FailureCase
{
    const char* name;
    Failure failure;
};

void PrintTo(const FailureCase& test, std::ostream* out)
{
    *out << test.name;
}

class ConnectFailure : public TcpClientSocket,
                       public testing::WithParamInterface<std::tuple<FailureCase, bool>>
{
};

TEST_P(ConnectFailure, LeavesTheObjectIdle)
{
    const auto& [test, withAbort] = GetParam();
    const RefusingPort refusing;
    const char* host = test.failure == Failure::rejectedAtOnce ? rejectingAddress
                     : test.failure == Failure::refusedDuringWait ? "127.0.0.1"
                                                                  : "zorv-no-such-host.invalid";
    const int port = test.failure == Failure::refusedDuringWait ? refusing.port() : 5646;
    const auto neverAbort = [] { return false; };

    const int descriptorsBefore = openDescriptorCount();
    const Stopwatch clock;
    EXPECT_FALSE(withAbort ? socket.connect(host, port, 3000, neverAbort) : socket.connect(host, port, 3000));
    EXPECT_LT(clock.elapsedMs(), 1500);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    expectIdle(socket);
}

INSTANTIATE_TEST_SUITE_P(
    ConnectFailures, ConnectFailure,
    testing::Combine(testing::Values(FailureCase { "RejectedAtOnce", Failure::rejectedAtOnce },
                                     FailureCase { "RefusedDuringWait", Failure::refusedDuringWait },
                                     FailureCase { "HostDoesNotResolve", Failure::unresolvable }),
                     testing::Bool()),
    [](const auto& testCase) {
        return std::string(std::get<0>(testCase.param).name) + (std::get<1>(testCase.param) ? "WithAbort" : "");
    });

TEST_F(TcpClientSocket, PeerThatNeverAnswersFailsAfterTheLimit)
{
    const SilentPeer silent;
    ASSERT_TRUE(silent.ready());

    const int descriptorsBefore = openDescriptorCount();
    const Stopwatch clock;
    EXPECT_FALSE(socket.connect("127.0.0.1", silent.port(), 1000));
    EXPECT_GE(clock.elapsedMs(), 995);
    EXPECT_LT(clock.elapsedMs(), 4000);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    expectIdle(socket);
}

TEST_F(TcpClientSocket, AbortEndsTheWaitBetweenSlices)
{
    const SilentPeer silent;
    ASSERT_TRUE(silent.ready());

    int asked = 0;
    const int descriptorsBefore = openDescriptorCount();
    const Stopwatch clock;
    EXPECT_FALSE(socket.connect("127.0.0.1", silent.port(), 3000, [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
    // three slices of at most 100 ms each, far from the whole limit
    EXPECT_GE(clock.elapsedMs(), 250);
    EXPECT_LT(clock.elapsedMs(), 2000);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    expectIdle(socket);
}

TEST_F(TcpClientSocket, SlicesThatAreNotAbortedAddUpToTheLimit)
{
    const SilentPeer silent;
    ASSERT_TRUE(silent.ready());

    int asked = 0;
    const Stopwatch clock;
    EXPECT_FALSE(socket.connect("127.0.0.1", silent.port(), 1000, [&] { return ++asked < 0; }));
    EXPECT_GE(clock.elapsedMs(), 995);
    EXPECT_LT(clock.elapsedMs(), 4000);
    // asked between slices of 100 ms. Each late wake-up of a loaded machine costs an ask
    // against the fixed limit, so only the bound above is firm.
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 11);
}

TEST_F(TcpClientSocket, ConnectWithAbortSucceeds)
{
    ASSERT_TRUE(socket.connect(listener.address(), listener.port(), 3000, [] { return true; }));
    server = listener.accept();
    ASSERT_GE(server.get(), 0);
    ASSERT_EQ(socket.write("hi", 2), 2);
    EXPECT_TRUE(pollFor(server.get(), POLLIN, 5000));
}

TEST_F(TcpClientSocket, ConnectOnAConnectedObjectClosesTheOldConnectionFirst)
{
    connectToListener();
    const SilentPeer silent;
    ASSERT_TRUE(silent.ready());

    // asked during the new attempt's wait: by then the old peer must see the end of stream
    bool oldClosed = false;
    const auto checkOldPeer = [&] {
        char byte;
        oldClosed = pollFor(server.get(), POLLIN, 0) && recv(server.get(), &byte, 1, MSG_PEEK) == 0;
        return true;
    };
    EXPECT_FALSE(socket.connect("127.0.0.1", silent.port(), 3000, checkOldPeer));
    EXPECT_TRUE(oldClosed);

    // and a second connect to a live peer works on the same object
    const TcpListener other;
    ASSERT_TRUE(socket.connect(other.address(), other.port(), 3000));
    const Fd otherServer = other.accept();
    ASSERT_EQ(socket.write("x", 1), 1);
    EXPECT_TRUE(pollFor(otherServer.get(), POLLIN, 5000));
}

//==============================================================================
std::atomic<int> brokenPipeSignals { 0 };

TEST_F(TcpClientSocket, WriteToAResetPeerFailsWithoutSignal)
{
    struct sigaction counting {};
    counting.sa_handler = [](int) { ++brokenPipeSignals; };
    sigemptyset(&counting.sa_mask);
    struct sigaction previous {};
    sigaction(SIGPIPE, &counting, &previous);

    connectToListener();
    resetConnection(server);
    // the reset shows as the pending error, which the wait reads and clears
    ASSERT_EQ(socket.waitUntilReady(true, 5000), -1);

    for (int i = 0; i < 2; ++i)
    {
        const int result = socket.write("abc", 3);
        const int error = errno;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, EPIPE);
    }
    EXPECT_EQ(brokenPipeSignals, 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(TcpClientSocket, WriteBeyondTheSendBufferTakesWhatFitsWithoutWaiting)
{
    connectToListener(); // the server never reads

    const std::vector<char> bytes(8 * 1024 * 1024, 'z');
    const Stopwatch clock;
    const int first = socket.write(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(bytes.size()));

    // once the buffers are full, a write takes nothing and fails at once
    int result = 0;
    for (int i = 0; i < 1000 && result != -1; ++i)
        result = socket.write(bytes.data(), 65536);
    const int error = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_LT(clock.elapsedMs(), 2000);
}
} // namespace
