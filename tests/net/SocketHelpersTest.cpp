// The helpers have internal linkage, so this test compiles the transport into itself.
#include "net/Sockets.cpp"

#include "NetTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

using namespace nettest;

namespace
{
// Every test here may change routes, filters or files of its namespaces.
class Isolated : public testing::Test
{
protected:
    // After a fatal failure here gtest skips the test body but still runs TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(inOwnNamespaces()) << "run through tests/isolate.sh";
    }
};

//==============================================================================
enum class PeerState { quiet, bytesWaiting, closed };

// One row of the readiness tests: what the peer does first, then the wait and its result. A result
// of 1 means ready and 0 means the limit passed.
struct ReadinessCase
{
    const char* name;
    PeerState peer;
    bool forReading;
    // Zero asks for a look at the socket without waiting.
    int timeoutMs;
    int expected;
};

// gtest finds this by argument-dependent lookup and prints the row's name in failures in place of
// its raw bytes.
void PrintTo(const ReadinessCase& test, std::ostream* out)
{
    *out << test.name;
}

// Isolated already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class WaitForReadiness : public Isolated, public testing::WithParamInterface<ReadinessCase>
{
};

TEST_P(WaitForReadiness, ReportsWhatTheSocketHolds)
{
    const auto& test = GetParam();
    auto pair = connectedPair();
    ASSERT_GE(pair.server.get(), 0);

    if (test.peer == PeerState::bytesWaiting)
    {
        ASSERT_EQ(send(pair.server.get(), "abc", 3, 0), 3);
    }
    if (test.peer == PeerState::closed)
        pair.server.reset();
    if (test.peer != PeerState::quiet)
    {
        // Bytes and the end of stream arrive some time after the call that caused them. Rows with
        // a limit of 0 look only once, so the state has to be there before the wait starts.
        ASSERT_TRUE(pollFor(pair.client.get(), POLLIN, 5000));
    }

    // Started after the poll above, so its time, up to 5 seconds, does not count towards the
    // limit.
    const Stopwatch clock;
    EXPECT_EQ(SocketHelpers::waitForReadiness(pair.client.get(), test.forReading, test.timeoutMs),
              test.expected);

    if (test.expected == 0)
    {
        // The 5 ms allow for rounding. For the 1500 ms row the wait must last at least 1495 ms, so
        // one that dropped the 500 ms beyond the whole second would fail.
        EXPECT_GE(clock.elapsedMs(), test.timeoutMs - 5);
    }
    EXPECT_LT(clock.elapsedMs(), test.timeoutMs + 1500);
}

// The lambda at the end turns each row's name into the test's name, so names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Readiness, WaitForReadiness,
    testing::Values(ReadinessCase { "NothingToReadPolls", PeerState::quiet, true, 0, 0 },
                    ReadinessCase { "BytesWaiting", PeerState::bytesWaiting, true, 0, 1 },
                    ReadinessCase { "EndOfStreamIsReadable", PeerState::closed, true, 0, 1 },
                    ReadinessCase { "WritableAtOnce", PeerState::quiet, false, 0, 1 },
                    ReadinessCase { "ReadyWellBeforeTheLimit", PeerState::bytesWaiting, true, 1000, 1 },
                    // whole seconds and the microseconds of the rest
                    ReadinessCase { "LimitOfSecondsAndMilliseconds", PeerState::quiet, true, 1500, 0 }),
    [](const auto& testCase) { return std::string(testCase.param.name); });

//==============================================================================
enum class PendingError { resetByPeer, hostUnreachable };

// One row of the pending-error tests: the error the socket holds before the wait, and the wait
// that has to report it.
struct PendingErrorCase
{
    const char* name;
    PendingError error;
    bool forReading;
    int timeoutMs;
    int expectedError; // reading it clears it from the socket, so the wait hands it on
};

void PrintTo(const PendingErrorCase& test, std::ostream* out)
{
    *out << test.name;
}

class WaitWithPendingError : public Isolated, public testing::WithParamInterface<PendingErrorCase>
{
protected:
    // The peer resets: a hard error, and the socket is ready.
    void resetByPeer()
    {
        resetConnection(pair.server);
        // Polling shows that the reset has arrived without taking the error off the socket, so it
        // is still pending when the wait under test begins.
        ASSERT_TRUE(pollFor(pair.client.get(), POLLERR, 5000));
    }

    // A filter answers the client's segments with host-unreachable: a soft error.
    void hostUnreachable() { ASSERT_TRUE(meetHostUnreachable(pair.client.get())); }

    // Made with the fixture object, before SetUp runs. gtest builds a new fixture for each test,
    // so no error carries over from one row to the next.
    ConnectedPair pair = connectedPair();
};

TEST_P(WaitWithPendingError, Fails)
{
    const auto& test = GetParam();
    ASSERT_GE(pair.server.get(), 0);

    if (test.error == PendingError::resetByPeer)
        resetByPeer();
    else
        hostUnreachable();
    // An ASSERT inside a helper returns from that helper only. Without this check the test would
    // go on with no error pending.
    if (HasFatalFailure())
        return;

    // Starts at 0, so the expected value can only come from the wait.
    int error = 0;
    EXPECT_EQ(SocketHelpers::waitForReadiness(pair.client.get(), test.forReading, test.timeoutMs, &error), -1);
    EXPECT_EQ(error, test.expectedError);
    // Reads 0 because the wait has already taken the error. This must come after the wait, since
    // reading SO_ERROR clears it too.
    EXPECT_EQ(intOption(pair.client.get(), SOL_SOCKET, SO_ERROR), 0);
}

// The reset makes the socket ready, while the soft error leaves it unready and the wait runs out.
// Both must give -1, where readiness alone would give 1 and 0.
INSTANTIATE_TEST_SUITE_P(
    PendingErrors, WaitWithPendingError,
    testing::Values(PendingErrorCase { "ResetAfterReadyWait", PendingError::resetByPeer, true, 100, ECONNRESET },
                    PendingErrorCase { "ResetAfterPoll", PendingError::resetByPeer, true, 0, ECONNRESET },
                    PendingErrorCase { "ResetAfterReadyWaitForWriting", PendingError::resetByPeer, false, 100, ECONNRESET },
                    PendingErrorCase { "UnreachableAfterWaitRanOut", PendingError::hostUnreachable, true, 100, EHOSTUNREACH },
                    PendingErrorCase { "UnreachableAfterPoll", PendingError::hostUnreachable, true, 0, EHOSTUNREACH }),
    [](const auto& testCase) { return std::string(testCase.param.name); });

//==============================================================================
class WaitWithUnusableHandle : public testing::TestWithParam<int>
{
};

TEST_P(WaitWithUnusableHandle, FailsWithoutWaiting)
{
    const Stopwatch clock;
    EXPECT_EQ(SocketHelpers::waitForReadiness(GetParam(), true, 1000), -1);
    EXPECT_EQ(SocketHelpers::waitForReadiness(GetParam(), false, 1000), -1);
    // Each of the two calls has a limit of 1000 ms, so finishing both within 500 ms shows that
    // neither waited.
    EXPECT_LT(clock.elapsedMs(), 500);
}

// An fd_set holds descriptors 0 to FD_SETSIZE - 1, so FD_SETSIZE is the first value above its
// range and -1 the first below.
INSTANTIATE_TEST_SUITE_P(UnusableHandles, WaitWithUnusableHandle,
                         testing::Values(-1, -7, FD_SETSIZE, FD_SETSIZE + 1, 100000));

TEST(WaitForReadinessSignal, StartsTheWholeLimitAgain)
{
    // Needed before the first signal: by default SIGUSR1 ends the whole process.
    installInterruptingHandler(SIGUSR1);
    auto pair = connectedPair();
    constexpr int limitMs = 300;

    const Stopwatch clock;
    // 99 is none of the wait's results, so a value that was never stored stands out.
    std::atomic<int> result { 99 };
    std::atomic<long> waitedMs { 0 };
    std::thread waiter([&] {
        result = SocketHelpers::waitForReadiness(pair.client.get(), true, limitMs);
        waitedMs = clock.elapsedMs();
    });

    // each signal comes well within the limit, so every one of them restarts it
    long lastSignalMs = 0;
    for (int i = 0; i < 5; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Taken before the signal is sent, so the restart cannot be earlier than this time and the
        // lower bound below holds.
        lastSignalMs = clock.elapsedMs();
        pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    waiter.join();

    EXPECT_EQ(result, 0);
    // With signals about 100 ms apart the last comes at about 500 ms, so the wait must last until
    // about 795 ms. Without restarts it would end near 300 ms.
    EXPECT_GE(waitedMs, lastSignalMs + limitMs - 5);
}

//==============================================================================
TEST(ReadSocket, TakesWhatOneReadGives)
{
    auto pair = connectedPair();
    // The first byte is zero, so the comparison below gives the length explicitly; a string built
    // without it would be empty.
    const char sent[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    ASSERT_EQ(send(pair.server.get(), sent, sizeof sent, 0), 10);
    ASSERT_TRUE(pollFor(pair.client.get(), POLLIN, 5000));

    // The filler shows where writing stopped: after 10 bytes, index 10 must still hold 'x'. The
    // read asks for far more than was sent and must not wait to fill the buffer.
    std::vector<char> buffer(16384, 'x');
    ASSERT_EQ(SocketHelpers::readSocket(pair.client.get(), buffer.data(), 16384), 10);
    EXPECT_EQ(std::string(buffer.data(), 10), std::string(sent, 10));
    EXPECT_EQ(buffer[10], 'x');
}

TEST(ReadSocket, EndOfStreamFailsAndLeavesErrnoAlone)
{
    auto pair = connectedPair();
    pair.server.reset();
    ASSERT_TRUE(pollFor(pair.client.get(), POLLIN, 5000));

    char buffer[16];
    // End of stream stays on the socket, so a second read must give the same answer.
    for (int i = 0; i < 2; ++i)
    {
        // A read does not set EDOM, so finding it afterwards shows that errno was left as it was.
        errno = EDOM;
        const int result = SocketHelpers::readSocket(pair.client.get(), buffer, sizeof buffer);
        // Saved at once, because the checks that follow may change errno themselves.
        const int error = errno;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, EDOM);
    }
}

TEST(ReadSocket, NothingWaitingOnNonBlockingSocketFails)
{
    auto pair = connectedPair();
    // On a blocking socket this read would never return, as the peer sends nothing.
    setNonBlocking(pair.client.get());

    char buffer[16];
    const int result = SocketHelpers::readSocket(pair.client.get(), buffer, sizeof buffer);
    const int error = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EAGAIN);
}

TEST(ReadSocket, InterruptedReadIsRepeated)
{
    installInterruptingHandler(SIGUSR1);
    auto pair = connectedPair();

    std::atomic<int> result { 99 };
    char buffer[16];
    std::thread reader([&] { result = SocketHelpers::readSocket(pair.client.get(), buffer, sizeof buffer); });
    for (int i = 0; i < 3; ++i)
    {
        // The pause gives the reader time to block in the read again, so that each signal
        // interrupts it there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    // Sent only after the signals. Data sent earlier would let the read finish before anything
    // interrupted it.
    ASSERT_EQ(send(pair.server.get(), "abc", 3, 0), 3);
    reader.join();

    EXPECT_EQ(result, 3);
}

//==============================================================================
class ConnectSocket : public Isolated
{
protected:
    void SetUp() override
    {
        // This override hides the base version, so the namespace check has to be called here,
        // ahead of the route change.
        Isolated::SetUp();
        // a route that turns connects away at once, from inside connect itself
        ASSERT_TRUE(run("ip route add unreachable " + std::string(rejectingAddress) + "/32 table local"));
        ASSERT_TRUE(keepNameLookupsLocal());
    }

    void TearDown() override
    {
        // A failed connect can leave its socket open, so the fixture closes it. The handle is
        // still -1 when no socket was made.
        if (handle >= 0)
            ::close(handle);
    }

    static constexpr const char* rejectingAddress = "127.0.0.10";
    int handle = -1;
};

TEST_F(ConnectSocket, RejectedAtOnceFailsAndLeavesTheSocketOpenAndBlocking)
{
    EXPECT_FALSE(SocketHelpers::connectSocket(handle, rejectingAddress, 5646, 3000));
    const int error = errno;
    EXPECT_EQ(error, EHOSTUNREACH);
    ASSERT_GE(handle, 0);
    EXPECT_FALSE(isNonBlocking(handle));
}

TEST_F(ConnectSocket, RefusedDuringTheWaitFailsAndLeavesTheSocketOpenAndBlocking)
{
    const RefusingPort refusing;
    const Stopwatch clock;
    EXPECT_FALSE(SocketHelpers::connectSocket(handle, "127.0.0.1", refusing.port(), 3000));
    const int error = errno;
    // the connect's own error: the refusal itself is read as the pending error
    EXPECT_EQ(error, EINPROGRESS);
    // Half of the 3000 ms limit: the refusal ended the wait, not the limit.
    EXPECT_LT(clock.elapsedMs(), 1500);
    ASSERT_GE(handle, 0);
    EXPECT_FALSE(isNonBlocking(handle));
}

TEST_F(ConnectSocket, PeerThatNeverAnswersFailsAfterTheLimit)
{
    const SilentPeer silent;
    ASSERT_TRUE(silent.ready());

    const Stopwatch clock;
    EXPECT_FALSE(SocketHelpers::connectSocket(handle, "127.0.0.1", silent.port(), 500));
    EXPECT_GE(clock.elapsedMs(), 495);
    EXPECT_LT(clock.elapsedMs(), 3000);
    ASSERT_GE(handle, 0);
    EXPECT_FALSE(isNonBlocking(handle));
}

TEST_F(ConnectSocket, HostThatDoesNotResolveCreatesNoSocket)
{
    // The .invalid domain is reserved and never resolves.
    EXPECT_FALSE(SocketHelpers::connectSocket(handle, "zorv-no-such-host.invalid", 5646, 3000));
    EXPECT_EQ(handle, -1);
}

TEST_F(ConnectSocket, ConnectedSocketIsBlockingWithItsOptionsSet)
{
    const TcpListener listener;
    ASSERT_TRUE(SocketHelpers::connectSocket(handle, "127.0.0.1", listener.port(), 3000));
    // Accepting shows that the connection reached the listener.
    EXPECT_GE(listener.accept().get(), 0);

    EXPECT_FALSE(isNonBlocking(handle));
    // Linux reports twice the buffer size that was set
    EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_RCVBUF), 2 * 65536);
    EXPECT_EQ(intOption(handle, SOL_SOCKET, SO_SNDBUF), 2 * 65536);
    EXPECT_EQ(intOption(handle, IPPROTO_TCP, TCP_NODELAY), 1);
}

//==============================================================================
// Descriptor 0 is a valid one, yet both helpers refuse it: it holds a fresh TCP socket
// here, to show that nothing is set on it and nothing bound.
class RefusedHandles : public Isolated
{
protected:
    void SetUp() override
    {
        Isolated::SetUp();
        // Keeps the real standard input open under another number until TearDown puts it back.
        savedInput = dup(0);
        const Fd fresh(socket(AF_INET, SOCK_STREAM, 0));
        // Descriptor 0 becomes a second reference to the socket, which stays open when fresh goes
        // out of scope.
        ASSERT_EQ(dup2(fresh.get(), 0), 0);
        // The default size differs between systems, so it is recorded here and compared after the
        // refused calls.
        untouchedSendBuffer = intOption(0, SOL_SOCKET, SO_SNDBUF);
    }

    void TearDown() override
    {
        // Closes the test socket on 0 and restores standard input in one step.
        dup2(savedInput, 0);
        ::close(savedInput);
    }

    int savedInput = -1;
    int untouchedSendBuffer = 0;
};

TEST_F(RefusedHandles, OptionsAndBindRefuseZeroAndBelow)
{
    for (const int handle : { 0, -1 })
    {
        EXPECT_FALSE(SocketHelpers::resetSocketOptions(handle)) << handle;
        EXPECT_FALSE(SocketHelpers::bindSocketToPort(handle, 5645)) << handle;
    }
    EXPECT_EQ(intOption(0, SOL_SOCKET, SO_SNDBUF), untouchedSendBuffer);
    EXPECT_EQ(intOption(0, IPPROTO_TCP, TCP_NODELAY), 0);
    // An unbound socket reports port 0.
    EXPECT_EQ(localPort(0), 0);
}

using BindSocketToPort = Isolated;

TEST_F(BindSocketToPort, TakesEveryLocalAddressAndFailsOnAHeldPort)
{
    const Fd first(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_TRUE(SocketHelpers::bindSocketToPort(first.get(), 5645));

    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname(first.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    // The address is in network byte order, so the constant is converted before comparing.
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(bound.sin_port), 5645);

    // The first socket is still in scope and holds the port on every local address, so a second
    // bind to it must collide.
    const Fd second(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    EXPECT_FALSE(SocketHelpers::bindSocketToPort(second.get(), 5645));
    const int error = errno;
    EXPECT_EQ(error, EADDRINUSE);
}
} // namespace
