/*
 * Tests the relay between a network peer and a simulated MIDI adapter, from the first announcement
 * to the stop of the thread. A peer announces itself by a datagram that starts with "vroz"; the
 * relay then connects back to it, closes its listening socket and carries bytes both ways until
 * the connection ends, after which it listens again. Tests follow this through the log messages,
 * the driver's recorded calls and what the peer receives. The second "Waiting for message from
 * client... [0]" line is the usual sign that a connection is over. Further tests cover failing
 * drivers, lost packets, refused sockets, a port in use and floods of datagrams.
 */
#include "RelayTestSupport.h"

#include <ctime>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace
{
using Messages = std::vector<std::string>;

// The messages after the first one equal to `from`.
Messages after(const Messages& all, const std::string& from)
{
    // The first match counts; an absent `from` gives an empty list, as does one in last place.
    const auto found = std::find(all.begin(), all.end(), from);
    return found == all.end() ? Messages {} : Messages(found + 1, all.end());
}

// From now on this thread and the threads it starts cannot create a socket of type
// SOCK_DGRAM without flags, as the listener does: its creation fails with EMFILE.
bool refusePlainDatagramSockets()
{
    // A jump's two numbers say how many instructions to skip when the test is true or false. On
    // another architecture the call is allowed at once. A call other than socket skips 3 and lands
    // on the final allow; a type other than SOCK_DGRAM skips 1 to the same place. A type with
    // flags added, such as SOCK_DGRAM | SOCK_CLOEXEC, is not equal and passes.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_DGRAM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter };
    // The first prctl has to succeed before the second: without it, a process that is not root may
    // not install a filter. The filter cannot be taken off again, so it stays for the rest of the
    // process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string repeated(const std::string& text, size_t times)
{
    std::string result;
    for (size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// Counts the CPU time of all threads of the process, so the engine's thread is included.
double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
} // namespace

class Relay : public RelayFixture
{
};

TEST_F(Relay, CarriesBytesBothWaysThenListensAgainAfterThePeerCloses)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    // from the peer to the adapter: in chunks of at most 2040 bytes, 10 ms apart
    const auto toAdapter = pattern(5000);
    ASSERT_TRUE(peer.send(toAdapter));
    ASSERT_TRUE(pumpUntil([&] { return writtenToAdapter().size() >= toAdapter.size(); }));
    EXPECT_EQ(writtenToAdapter(), toAdapter);
    // 5000 bytes make three writes: 2040 + 2040 + 920.
    const auto writes = driver->calls(0, DriverSelector::midiWrite);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(blockLength(writes[0]), 2040u);
    EXPECT_EQ(blockLength(writes[1]), 2040u);
    EXPECT_EQ(blockLength(writes[2]), 920u);
    // Checks the pause between neighbouring writes, with a bound 1 ms below the 10 ms expected.
    for (size_t i = 1; i < writes.size(); ++i)
        EXPECT_GE(writes[i].time - writes[i - 1].time, std::chrono::milliseconds(9));

    // from the adapter to the peer
    const auto fromAdapter = pattern(100, 3);
    driver->feed(0, fromAdapter);
    EXPECT_EQ(receive(peer, fromAdapter.size()), fromAdapter);

    peer.close();
    ASSERT_TRUE(waitForMessage("Waiting for message from client... [0]", 2));
    // A read of 0 bytes is how a socket reports that the other side closed in order; here it ends
    // the connection.
    EXPECT_EQ(countOf("m_pClientSocket->read FAILED! 0"), 1u);

    // a new listener takes the next announcement
    ASSERT_TRUE(waitForListener());
    ASSERT_TRUE(peer.announce());
    ASSERT_TRUE(accept(peer));
    ASSERT_TRUE(peer.send({ 0x90, 0x40, 0x7f }));
    // The driver's record runs on over both connections, so 3 bytes are added to the 5000 of the
    // first.
    ASSERT_TRUE(pumpUntil([&] { return writtenToAdapter().size() == toAdapter.size() + 3; }));
}

TEST_F(Relay, LogsASessionInThisOrder)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    ASSERT_TRUE(peer.send({ 0xf8 }));
    // The byte at the adapter proves that the relay is carrying data before the peer closes.
    ASSERT_TRUE(pumpUntil([&] { return writtenToAdapter().size() == 1; }));
    peer.close();
    ASSERT_TRUE(waitForMessage("Waiting for message from client... [0]", 2));
    // The engine is stopped before the comparison, so that the lines about stopping are part of
    // the list.
    stopEngine();

    // no window, so the status changes are neither shown nor logged
    const Messages expected {
        "MIDIOpenPorts",
        "Connecting to DedARUR Adapter 0",
        "Calling startThread",
        "BackgroundThread::run",
        "Waiting for message from client... [0]",
        "waitUntilReady SUCCESS!",
        "Received packet Data [vroz] From [127.0.0.2] Length [4]",
        "Closing ListenSocket",
        "m_pClientSocket->read FAILED! 0",
        "Waiting for message from client... [0]",
        "Calling stopThread",
        "Thread Stopping",
    };
    // The whole log is compared, so a line added, removed or moved in the engine has to be changed
    // here too.
    EXPECT_EQ(messages(), expected);
}

TEST_F(Relay, RefusesAnnouncementsFromTheMachinesOwnAddress)
{
    startAdapterMode();
    ScriptedPeer local("127.0.0.1");
    ASSERT_TRUE(waitForListener());
    ASSERT_TRUE(local.announce());
    ASSERT_TRUE(waitForMessage("Refused connection from local client 127.0.0.1"));
    // The line above shows that the datagram was handled, so 300 ms are enough to see that no
    // connection follows.
    EXPECT_FALSE(accept(local, 300));

    // another loopback address is another machine
    ScriptedPeer other("127.0.0.3");
    // No new wait for the listener: a refused announcement leaves it open.
    ASSERT_TRUE(other.announce());
    EXPECT_TRUE(accept(other));
}

struct Datagram
{
    const char* name;
    // A std::string because payloads may hold zero bytes; rows with one give the length
    // explicitly, as a plain literal would end there.
    std::string payload;
    std::string logged; // the "Received packet" line
    // Whether the relay connects back, which depends on the first four bytes being exactly "vroz".
    bool connects;
};

class Datagrams : public RelayFixture, public testing::WithParamInterface<Datagram>
{
};

TEST_P(Datagrams, AreLoggedAndOnlyTaggedOnesConnect)
{
    const auto& datagram = GetParam();
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(waitForListener());
    ASSERT_TRUE(peer.announce(datagram.payload));
    ASSERT_TRUE(waitForMessage(datagram.logged)) << testing::PrintToString(messages());
    // A connection may take up to 10 seconds to come, but its absence is accepted after 300 ms,
    // which keeps the negative rows short.
    EXPECT_EQ(accept(peer, datagram.connects ? 10000 : 300), datagram.connects) << testing::PrintToString(messages());
    // The listening socket is closed when a connection is made, and stays open after a datagram
    // without the tag.
    EXPECT_EQ(countOf("Closing ListenSocket"), datagram.connects ? 1u : 0u);
}

// Length is the number of bytes received, not of those shown: "vroz", a zero byte and "hidden"
// show as vroz with length 11. An escaped byte takes four characters in the line but counts as one
// of the 64, so "vroz" and 70 bytes of 0x01 show 4 + 60 of them and then "...". The last row sends
// 16404 bytes, of which 16384 are received.
INSTANTIATE_TEST_SUITE_P(Cases, Datagrams, testing::Values(
    Datagram { "Tag", "vroz", "Received packet Data [vroz] From [127.0.0.2] Length [4]", true },
    Datagram { "TagAndMore", "vrozpeer 2", "Received packet Data [vrozpeer 2] From [127.0.0.2] Length [10]", true },
    Datagram { "Short", "vro", "Received packet Data [vro] From [127.0.0.2] Length [3]", false },
    Datagram { "UpperCase", "VROZ", "Received packet Data [VROZ] From [127.0.0.2] Length [4]", false },
    Datagram { "Reordered", "zorv", "Received packet Data [zorv] From [127.0.0.2] Length [4]", false },
    Datagram { "ZeroByteEndsTheText", std::string("vroz\0hidden", 11), "Received packet Data [vroz] From [127.0.0.2] Length [11]", true },
    Datagram { "LineEndsAndEscapesAreEscaped", "vroz\n2026-01-01 00:00:00 forged\x1b[2J\x7f\xff",
               "Received packet Data [vroz\\x0a2026-01-01 00:00:00 forged\\x1b[2J\\x7f\\xff] From [127.0.0.2] Length [37]", true },
    // the text shows the first 64 bytes of a datagram, and "..." when there is more
    Datagram { "ShownWholeUpToTheLimit", "vroz" + std::string(60, 'x'),
               "Received packet Data [vroz" + std::string(60, 'x') + "] From [127.0.0.2] Length [64]", true },
    Datagram { "CutAfterTheLimit", "vroz" + std::string(61, 'x'),
               "Received packet Data [vroz" + std::string(60, 'x') + "...] From [127.0.0.2] Length [65]", true },
    Datagram { "ZeroByteRightAfterTheLimitEndsTheTextUncut", "vroz" + std::string(60, 'x') + std::string("\0more", 5),
               "Received packet Data [vroz" + std::string(60, 'x') + "] From [127.0.0.2] Length [69]", true },
    Datagram { "EscapedBytesCountOnceEach", "vroz" + std::string(70, '\x01'),
               "Received packet Data [vroz" + repeated("\\x01", 60) + "...] From [127.0.0.2] Length [74]", true },
    Datagram { "LongerThanTheBuffer", "vroz" + std::string(16400, 'x'),
               "Received packet Data [vroz" + std::string(60, 'x') + "...] From [127.0.0.2] Length [16384]", true }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(Relay, AnEmptyDatagramShowsTheListenersUnchangedHostName)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(waitForListener());
    char host[256] = {};
    // One byte less than the array, so the last one stays zero and ends the text even if the name
    // is cut.
    gethostname(host, sizeof host - 1);

    ASSERT_TRUE(peer.announce(""));
    ASSERT_TRUE(waitForMessage("Received packet Data [] From [" + std::string(host) + "] Length [0]"))
        << testing::PrintToString(messages());
    ASSERT_TRUE(peer.announce("hi"));
    ASSERT_TRUE(peer.announce(""));
    ASSERT_TRUE(waitForMessage("Received packet Data [] From [127.0.0.2] Length [0]"));
}

TEST_F(Relay, AFailedConnectKeepsTheListenerAndTriesTheNextAnnouncementAgain)
{
    startAdapterMode();
    ScriptedPeer refusing("127.0.0.2", false);
    ASSERT_TRUE(waitForListener());
    ASSERT_TRUE(refusing.announce());
    ASSERT_TRUE(waitForMessage("m_pClientSocket->connect FAILED!"));
    ASSERT_TRUE(refusing.announce());
    // The second failure proves that the same sender was tried again and not ignored after the
    // first.
    ASSERT_TRUE(waitForMessage("m_pClientSocket->connect FAILED!", 2));

    // the same listener, its wait count going on: no new count from 0
    EXPECT_EQ(countOf("Waiting for message from client... [0]"), 1u);
    EXPECT_EQ(countOf("Closing ListenSocket"), 0u);
}

TEST_F(Relay, AFailedMIDIWriteClosesTheMIDISideWhileTheConnectionStays)
{
    startAdapterMode();
    // Set before the peer connects, so that it hits the first block written to the adapter.
    driver->failCallNumber(0, DriverSelector::midiWrite, 1);
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    ASSERT_TRUE(peer.send({ 0x90, 0x3c, 0x7f }));
    // The relay answers the failed write by stopping the adapter and then giving up its connection
    // to the driver; both are awaited before more bytes are sent.
    ASSERT_TRUE(driver->waitForCalls(0, DriverSelector::midiStop, 1));
    ASSERT_TRUE(pumpUntil([&] { return driver->openConnections(0) == 0; }));

    // bytes from the peer vanish, nothing goes to the peer, the connection stays
    ASSERT_TRUE(peer.send({ 0x80, 0x3c, 0x00 }));
    driver->feed(0, { 0xfe });
    EXPECT_TRUE(receive(peer, 1, 300).empty());
    EXPECT_FALSE(peer.waitForClose(1));
    // Still the one failed write: the second note was not offered to the driver.
    EXPECT_EQ(driver->calls(0, DriverSelector::midiWrite).size(), 1u);
    EXPECT_EQ(countOf("MIDIWrite FAILED! The MIDI side stays closed until it is chosen again"), 1u);

    // a change of choice reopens it on a new connection
    EXPECT_TRUE(engine->MIDIPortsChanged());
    // The 0xfe was fed while the MIDI side was closed. It waited at the adapter and is delivered
    // after the reopen.
    EXPECT_EQ(receive(peer, 1), std::vector<uint8_t> { 0xfe });
    ASSERT_TRUE(peer.send({ 0x90, 0x3d, 0x7f }));
    // The driver records the block of the failed call too, so the first note heads the list. 80 3c
    // 00, sent while the side was closed, is missing.
    const std::vector<uint8_t> failedThenWritten { 0x90, 0x3c, 0x7f, 0x90, 0x3d, 0x7f };
    ASSERT_TRUE(pumpUntil([&] { return writtenToAdapter() == failedThenWritten; }));
    EXPECT_EQ(countOf("Connecting to DedARUR Adapter 0"), 2u);
}

TEST_F(Relay, AFailedMIDIReadClosesTheMIDISideWhileTheConnectionStays)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    const auto readsSoFar = driver->calls(0, DriverSelector::midiRead).size();
    // The relay keeps reading meanwhile, so the failure is set for the read after next: one more
    // read may happen between the count and this call.
    driver->failCallNumber(0, DriverSelector::midiRead, readsSoFar + 2);

    ASSERT_TRUE(driver->waitForCalls(0, DriverSelector::midiStop, 1));
    const auto reads = driver->calls(0, DriverSelector::midiRead).size();
    ASSERT_TRUE(peer.send({ 0xf8 }));
    pumpUntil([] { return false; }, 100);
    // No further read in 100 ms, although the peer's byte gave the relay something to do.
    EXPECT_EQ(driver->calls(0, DriverSelector::midiRead).size(), reads);
    EXPECT_FALSE(peer.waitForClose(1));
    EXPECT_EQ(countOf("MIDIRead FAILED! The MIDI side stays closed until it is chosen again"), 1u);

    EXPECT_TRUE(engine->MIDIPortsChanged());
    driver->feed(0, { 0xfa });
    EXPECT_EQ(receive(peer, 1), std::vector<uint8_t> { 0xfa });
}

TEST_F(Relay, BytesTheConnectionCannotTakeAtOnceAreSentLaterInOrder)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    // far more than the socket buffers hold while the peer does not read
    const auto fromAdapter = pattern(1 << 20, 5);
    // 1048576 bytes in one go, while the peer does not read yet.
    driver->feed(0, fromAdapter);

    // once the socket is full the relay stops taking from the adapter
    size_t reads = 0;
    // Waits until two counts of the driver's reads, taken 300 ms apart, are equal. `reads > 0`
    // keeps a relay that has not begun from passing as one that has stopped.
    ASSERT_TRUE(pumpUntil([&] {
        const auto before = driver->calls(0, DriverSelector::midiRead).size();
        pumpUntil([] { return false; }, 300);
        reads = driver->calls(0, DriverSelector::midiRead).size();
        return reads > 0 && reads == before;
    }, 30000));
    // Counting 2048 bytes for a read, fewer than 512 reads mean that part of the data is still at
    // the adapter and not piled up in the relay.
    EXPECT_LT(reads * 2048, fromAdapter.size());

    // From here on the peer reads, which makes room in the socket and sets the relay going again.
    const auto received = receive(peer, fromAdapter.size(), 60000);
    ASSERT_EQ(received.size(), fromAdapter.size());
    EXPECT_TRUE(received == fromAdapter) << "bytes lost, doubled or out of order";
    EXPECT_EQ(countOf("m_pClientSocket->write FAILED!"), 0u);
}

TEST_F(Relay, APeerThatResetsTheConnectionSendsTheRelayBackToListening)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    // The argument makes the close a reset instead of an orderly end.
    peer.close(true);
    ASSERT_TRUE(waitForMessage("Waiting for message from client... [0]", 2));
    const auto all = messages();
    // Which call meets the end of the connection first depends on timing, so a failed read with
    // ECONNRESET, a failed write and a read of 0 bytes are all accepted.
    EXPECT_TRUE(std::find(all.begin(), all.end(), "m_pClientSocket->read FAILED! " + std::to_string(ECONNRESET)) != all.end()
                || std::find(all.begin(), all.end(), "m_pClientSocket->write FAILED!") != all.end()
                || std::find(all.begin(), all.end(), "m_pClientSocket->read FAILED! 0") != all.end())
        << testing::PrintToString(all);
}

struct StopCase
{
    const char* name;
    bool connected; // else: stopped during a connect that gets no answer
};

class Stopping : public RelayFixture, public testing::WithParamInterface<StopCase>
{
};

TEST_P(Stopping, TheThreadReturnsWithinTheDestructorsWait)
{
    startAdapterMode();
    ScriptedPeer peer;
    if (GetParam().connected)
    {
        ASSERT_TRUE(connect(peer));
    }
    else
    {
        // Comes before the announcement, so that the connect it sets off gets no answer.
        ASSERT_TRUE(peer.stopAnswering());
        ASSERT_TRUE(waitForListener());
        ASSERT_TRUE(peer.announce());
        ASSERT_TRUE(waitForMessage("Received packet Data [vroz] From [127.0.0.2] Length [4]"));
        // The datagram is logged before the connect begins; the pause lets the stop fall into the
        // connect itself.
        pumpUntil([] { return false; }, 200);
    }

    // The limit covers both cases: a connect without an answer must not hold up the stop either.
    EXPECT_LT(stopEngine(), std::chrono::milliseconds(1000));
    const auto tail = after(messages(), "Calling stopThread");
    EXPECT_NE(std::find(tail.begin(), tail.end(), "Thread Stopping"), tail.end());
    // The thread's own last line also has to be the last of the log, so nothing is logged after
    // it.
    EXPECT_EQ(tail.back(), "Thread Stopping");
    // In the case without a connection there is nothing to be closed, so the wait is skipped.
    EXPECT_TRUE(peer.connected() ? peer.waitForClose(2000) : true);
    EXPECT_TRUE(driver->waitForOpenConnections(0, 0)) << "the driver handle is closed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Stopping, testing::Values(StopCase { "WhileConnected", true },
                                                          StopCase { "WhileConnecting", false }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

namespace
{
struct ReopenCase
{
    const char* name;
    int replyMs; // how long the driver takes to answer each call
};

// GoogleTest prints the parameter through this, so that a failure shows the row's name.
void PrintTo(const ReopenCase& reopen, std::ostream* out)
{
    *out << reopen.name;
}

class ReopenDuringALongWrite : public RelayFixture, public testing::WithParamInterface<ReopenCase>
{
};
} // namespace

// As a new choice in the adapter list does, on the message thread, while 16,000 bytes of
// the peer go to the adapter in eight driver writes.
TEST_P(ReopenDuringALongWrite, WaitsLessThanTheStopWaitAndAPromptDriverStillGetsEveryByte)
{
    SimulatedDriver::Adapter adapter;
    adapter.replyDelay = std::chrono::milliseconds(GetParam().replyMs);
    startAdapterMode({ adapter });
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    const auto sent = pattern(16000);
    ASSERT_TRUE(peer.send(sent));
    // The reopen has to fall into the long write, so the test goes on as soon as the first of the
    // eight blocks reaches the driver: seven of 2040 bytes and one of 1720.
    ASSERT_TRUE(driver->waitForCalls(0, DriverSelector::midiWrite, 1));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine->MIDIPortsChanged());
    // the reopen's first driver call stops the adapter: it came once the engine lock was had
    const auto stops = driver->calls(0, DriverSelector::midiStop);
    ASSERT_EQ(stops.size(), 1u);
    // Eight writes at 250 ms would take 2 seconds. With the slow driver the relay therefore has to
    // break off its write to let the reopen in within 1000 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(stops[0].time - asked).count(), 1000);

    const auto written = writtenToAdapter();
    ASSERT_LE(written.size(), sent.size());
    // Whatever was written must be the beginning of the data, without a gap. The size check above
    // keeps std::equal within `sent`.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), sent.begin())) << "not the start of what was sent";
    if (GetParam().replyMs == 0)
    {
        EXPECT_EQ(written.size(), sent.size());
    }
    else
    {
        // The line has to name exactly what is missing: had three blocks gone out, 6120 bytes, it
        // would say 9880.
        EXPECT_EQ(countOf("MIDIWrite cut short: " + std::to_string(sent.size() - written.size()) + " bytes dropped!"), 1u);
    }

    // the relay goes on, on the reopened MIDI side
    ASSERT_TRUE(peer.send({ 0x90, 0x3c, 0x7f }));
    // Builds on what was really written: bytes dropped at the reopen must not turn up after it.
    auto expected = written;
    expected.insert(expected.end(), { 0x90, 0x3c, 0x7f });
    EXPECT_TRUE(pumpUntil([&] { return writtenToAdapter() == expected; }));
}

INSTANTIATE_TEST_SUITE_P(ReplyTimes, ReopenDuringALongWrite,
                         testing::Values(ReopenCase { "Prompt", 0 }, ReopenCase { "NearTheDeadline", 250 }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(Relay, ConnectedWithTheMIDISideClosedItWaitsInsteadOfSpinning)
{
    startPortMode(); // no MIDI devices here: the MIDI side stays closed
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    // These bytes have nowhere to go, so the relay is tested with a connection that had data for a
    // closed MIDI side.
    ASSERT_TRUE(peer.send({ 0x90, 0x3c, 0x7f }));

    const auto cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    pumpUntil([] { return false; }, 1000);
    const auto cpu = processCpuSeconds() - cpuBefore;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;

    // a spinning loop would take a whole core
    EXPECT_LT(cpu / wall.count(), 0.5);
    EXPECT_FALSE(peer.waitForClose(1));
}

TEST_F(Relay, PortModeWithoutDevicesFailsToOpenAndDropsThePeersBytes)
{
    startPortMode();
    EXPECT_EQ(countOf("MidiOutput::openDevice FAILED!"), 1u);
    EXPECT_FALSE(engine->MIDIPortsChanged());
    // The start tried once and the call above a second time. Both sides are counted twice, so a
    // failed output does not keep the input from being tried.
    EXPECT_EQ(countOf("MidiOutput::openDevice FAILED!"), 2u);
    EXPECT_EQ(countOf("MidiInput::openDevice FAILED!"), 2u) << "each side is tried on its own";

    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    ASSERT_TRUE(peer.send(pattern(1000)));
    EXPECT_TRUE(receive(peer, 1, 300).empty());
    EXPECT_FALSE(peer.waitForClose(1));
}

TEST_F(Relay, AListenerWithoutASocketIsPacedAndStillSeesTheStop)
{
    // Must come before the engine starts, as the filter reaches only this thread and those started
    // after it.
    ASSERT_TRUE(refusePlainDatagramSockets());
    startPortMode();
    ASSERT_TRUE(waitForMessage("Waiting for message from client... [0]"));
    pumpUntil([] { return false; }, 1000);
    // The number in the line counts the passes of the wait. A loop that fails to get a socket and
    // retries without a pause would be past 150 within this second.
    EXPECT_EQ(countOf("Waiting for message from client... [150]"), 0u) << "passes without a pause";
    // Confirms that the filter took effect: without a listening socket nothing is bound.
    EXPECT_FALSE(listenerBound());

    EXPECT_LT(stopEngine(), std::chrono::milliseconds(1000));
    EXPECT_EQ(messages().back(), "Thread Stopping");
}

TEST_F(Relay, SetStatusWithoutAWindowShowsAndLogsNothing)
{
    startPortMode();
    ASSERT_TRUE(waitForListener());
    // Called directly with both states, so the check does not depend on a peer coming and going.
    engine->setStatus(true, "127.0.0.2");
    engine->setStatus(false, juce::String());
    stopEngine();
    for (const auto& message : messages())
    {
        EXPECT_EQ(message.find("Connected to"), std::string::npos);
        EXPECT_EQ(message.find("Disconnected"), std::string::npos);
    }
}

//==============================================================================
// A peer that vanishes without closing: from a moment on, none of its packets come and
// none reach it, as when a laptop sleeps or loses its network.
struct VanishCase
{
    const char* name;
    // With bytes waiting, the relay has sent data that is not acknowledged; without, it has to
    // find out on an idle link.
    bool bytesWaiting; // else the link is idle
};

class VanishedPeer : public RelayFixture, public testing::WithParamInterface<VanishCase>
{
};

TEST_P(VanishedPeer, IsNoticedWithinFifteenSecondsAndTheRelayListensAgain)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    chooseTheAdapterAgainIfItFailed();
    ASSERT_TRUE(peer.send({ 0xf8 }));
    // The byte has arrived, so the connection is known to work before the packets are cut off.
    ASSERT_TRUE(pumpUntil([&] { return writtenToAdapter().size() == 1; }));

    {
        // Both ends run on this machine, so the input side sees both directions: dport 5646 is the
        // relay's way to the peer, sport 5646 the way back. The filter lasts until the end of this
        // block.
        const PacketFilter vanished("input", { "tcp dport 5646 drop", "tcp sport 5646 drop" });
        ASSERT_TRUE(vanished.installed());
        if (GetParam().bytesWaiting)
            driver->feed(0, { 0x90, 0x3c, 0x7f });

        // Nothing closes the connection here, so the read has to end with a timeout, and within 15
        // seconds.
        EXPECT_TRUE(waitForMessage("m_pClientSocket->read ETIMEDOUT!", 1, 15000));
        EXPECT_TRUE(waitForMessage("Waiting for message from client... [0]", 2));
    }

    // the same peer, announcing again once its packets pass, is answered
    ASSERT_TRUE(waitForListener());
    ASSERT_TRUE(peer.announce());
    ASSERT_TRUE(accept(peer));
}

INSTANTIATE_TEST_SUITE_P(Cases, VanishedPeer, testing::Values(VanishCase { "LinkIdle", false },
                                                              VanishCase { "BytesWaiting", true }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(Relay, AQuietPeerIsKeptThroughHeavyPacketLoss)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));

    {
        // a fifth of the packets each way, for longer than a vanished peer takes to notice
        const PacketFilter lossy("input", { "tcp dport 5646 numgen random mod 100 lt 20 drop",
                                            "tcp sport 5646 numgen random mod 100 lt 20 drop" });
        ASSERT_TRUE(lossy.installed());
        // 20 seconds, against the 15 allowed for noticing a vanished peer. With a fifth lost each
        // way, a packet and its answer both get through in 0.8 * 0.8 = 64 percent of the tries, so
        // single losses must not count as a dead link.
        pumpUntil([] { return false; }, 20000);
    }

    // A lost connection would have sent the relay back to listening and added a second "[0]" line.
    EXPECT_EQ(countOf("Waiting for message from client... [0]"), 1u) << "the connection was dropped";
    chooseTheAdapterAgainIfItFailed();
    ASSERT_TRUE(peer.send({ 0x90, 0x3c, 0x7f }));
    EXPECT_TRUE(pumpUntil([&] { return writtenToAdapter().size() == 3; }));
    driver->feed(0, { 0xfe });
    EXPECT_EQ(receive(peer, 1), std::vector<uint8_t> { 0xfe });
}

TEST_F(Relay, ASoftErrorOnTheConnectionKeepsIt)
{
    startAdapterMode();
    ScriptedPeer peer;
    ASSERT_TRUE(connect(peer));
    chooseTheAdapterAgainIfItFailed();

    {
        // the relay's segments meet host-unreachable for a moment, as from a router that lost
        // its way to the peer: TCP keeps trying, and the socket holds the error meanwhile
        const PacketFilter unreachable("output", { "tcp dport 5646 reject with icmp type host-unreachable" });
        ASSERT_TRUE(unreachable.installed());
        // Read before the byte is fed, so that the growth seen below comes after it.
        const long before = nettest::snmpCounter("Icmp", "InDestUnreachs");
        driver->feed(0, { 0xfa });
        // The counter shows that the error message really came in. Without this wait the filter
        // could be gone before the error was met.
        ASSERT_TRUE(pumpUntil([&] { return nettest::snmpCounter("Icmp", "InDestUnreachs") > before; }));
        pumpUntil([] { return false; }, 300);
    }

    // The byte was fed while the way was blocked; TCP sends it again once the filter is off, so it
    // arrives without being fed anew.
    EXPECT_EQ(receive(peer, 1), std::vector<uint8_t> { 0xfa });
    EXPECT_EQ(countOf("Waiting for message from client... [0]"), 1u) << "the connection was dropped";
    EXPECT_FALSE(peer.waitForClose(1));
}

//==============================================================================
TEST_F(Relay, APortHeldAtTheStartIsBoundOnceFreedAndLoggedOnceEach)
{
    // Takes the discovery port before the engine starts, so that the engine's first bind fails.
    auto holder = nettest::boundSocket(SOCK_DGRAM, "0.0.0.0", 5645);
    ASSERT_GE(holder.get(), 0);
    startPortMode();

    ASSERT_TRUE(waitForMessage("pSocket->bind to port 5645 FAILED! Address already in use"));
    // several tries later, still one line each, and the waiting goes on as usual
    pumpUntil([] { return false; }, 2500);
    // Failed tries after the first are not logged again, so a port that stays in use does not fill
    // the log.
    EXPECT_EQ(countOf("pSocket->bind to port 5645 FAILED! Address already in use"), 1u);
    EXPECT_EQ(countOf("Waiting for message from client... [0]"), 1u);

    ScriptedPeer peer;
    holder.reset();
    const auto released = std::chrono::steady_clock::now();
    // Announces again in each round, waiting 50 ms for a connection, because datagrams sent before
    // the port is bound are lost.
    ASSERT_TRUE(pumpUntil([&] { return peer.announce() && peer.accept(50); }, 10000));
    // Bounds the time until the next try to bind, together with the announcement and connect that
    // follow it.
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(3));
    EXPECT_TRUE(waitForMessage("Closing ListenSocket"));
    EXPECT_EQ(countOf("pSocket->bind to port 5645 SUCCESS!"), 1u);
}

//==============================================================================
namespace
{
// The counts of the lines that say how many datagrams were left out of the log.
size_t leftOutOfTheLog(const Messages& messages)
{
    // Ends with the bracket, so the number starts right after it. stoul reads the digits and stops
    // at the first other character.
    const std::string prefix = "Datagrams left out of the log [";
    size_t total = 0;
    for (const auto& message : messages)
        if (message.rfind(prefix, 0) == 0)
            total += std::stoul(message.substr(prefix.size()));
    return total;
}

size_t receivedFrom(const Messages& messages, const std::string& sender)
{
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
        return message.rfind("Received packet Data [", 0) == 0
            && message.find("] From [" + sender + "] Length [") != std::string::npos;
    }));
}
} // namespace

TEST_F(Relay, DatagramsBeyondTheLogsBudgetAreCountedWhileAnnouncementsAndFailuresAreAllLogged)
{
    startAdapterMode();
    // Both peers are made with false, like the refusing one in the test of a failed connect, so
    // they do not accept connections.
    ScriptedPeer junk("127.0.0.3", false);
    ScriptedPeer refusing("127.0.0.2", false);
    ASSERT_TRUE(waitForListener());

    constexpr size_t junkCount = 200;
    for (size_t i = 0; i < junkCount; ++i)
        ASSERT_TRUE(junk.announce("junk " + std::to_string(i)));
    // Sent after the 200 others, when the log's budget is used up: an announcement must be logged
    // all the same.
    ASSERT_TRUE(refusing.announce());

    ASSERT_TRUE(waitForMessage("m_pClientSocket->connect FAILED!"));
    EXPECT_EQ(countOf("Received packet Data [vroz] From [127.0.0.2] Length [4]"), 1u);
    // every datagram is either logged or counted, once the second it came in has passed
    ASSERT_TRUE(pumpUntil([&] { return receivedFrom(messages(), "127.0.0.3") + leftOutOfTheLog(messages()) >= junkCount; }));
    const auto all = messages();
    EXPECT_EQ(receivedFrom(all, "127.0.0.3") + leftOutOfTheLog(all), junkCount);
    // At most 20 lines for 200 datagrams, so at least 180 have to be in the counts.
    EXPECT_LE(receivedFrom(all, "127.0.0.3"), 20u);
    // a datagram is no wait: the waiting line still marks idle time only
    EXPECT_EQ(countOf("Waiting for message from client... [150]"), 0u);
}

TEST_F(Relay, AnnouncementsThatCameDuringAFailedConnectToTheirSenderDoNotHoldUpAnotherPeer)
{
    startAdapterMode();
    ScriptedPeer silent("127.0.0.3");
    // Set before its first announcement, so that connects to it hang until they fail instead of
    // being refused at once.
    ASSERT_TRUE(silent.stopAnswering());
    ScriptedPeer peer("127.0.0.2");
    ASSERT_TRUE(waitForListener());

    // the silent one announces every second; the other once, a while later
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto nextSilent = start;
    int silentAnnouncements = 0;
    // The default value means that the second peer has not announced yet. It is set once, when
    // that peer does.
    Clock::time_point announced {};
    const bool accepted = pumpUntil([&] {
        const auto now = Clock::now();
        if (now >= nextSilent && silentAnnouncements < 12)
        {
            // Sent at 0, 1, 2 seconds and so on, at most 12 times, so several arrive while a
            // connect to this sender is hanging. If each of them led to another attempt, the other
            // peer would have to wait for them all.
            silent.announce();
            ++silentAnnouncements;
            nextSilent += std::chrono::seconds(1);
        }
        if (announced == Clock::time_point {} && now - start >= std::chrono::milliseconds(4500))
        {
            // At 4.5 seconds the silent peer's announcements have already gathered ahead of this
            // one.
            peer.announce();
            announced = now;
        }
        return announced != Clock::time_point {} && peer.accept(1);
    }, 30000);
    ASSERT_TRUE(accepted);
    // at most the attempt under way comes before it
    EXPECT_LT(Clock::now() - announced, std::chrono::seconds(6));
    ASSERT_TRUE(waitForMessage("Closing ListenSocket"));

    // the silent one's announcements after a failure were still tried
    EXPECT_GE(countOf("m_pClientSocket->connect FAILED!"), 2u);
    // The skipping is logged too, and it has to have happened at least once for the test to mean
    // anything.
    EXPECT_GE(countOf("Skipped announcement from 127.0.0.3, sent during its failed connect"), 1u);
}
