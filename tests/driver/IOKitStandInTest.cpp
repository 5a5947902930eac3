/*
 * Exercises the IOKit calls from the client's side against services that listen on Unix sockets
 * inside class folders. RawService plays one scripted service: it gives a single client prepared
 * bytes and then hangs up, stalls, or never accepts, which is how the two case tables put
 * malformed and missing replies in front of the calls. The other tests use SimulatedDriver for
 * listing order, a driver that goes away and two threads at once. A client first matches a class
 * name, then opens a service, calls selectors on the connection and closes it; servicesOf and
 * openFirstService cover the first steps.
 */
#include "DriverTestSupport.h"

#include "platform/IOKit/DriverWire.h"

#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Every test case runs in a process of its own with a private /run (ctest, ISOLATED).
namespace
{
constexpr const char* rawClass = "RawTestDriver";

// The caller owns the returned services and has to release each one with IOObjectRelease. A class
// without services gives an empty vector.
std::vector<io_service_t> servicesOf(const char* driverClass)
{
    mach_port_t masterPort = MACH_PORT_NULL;
    EXPECT_EQ(IOMasterPort(MACH_PORT_NULL, &masterPort), KERN_SUCCESS);
    io_iterator_t iterator = 0;
    // The matching dictionary needs no release here, because IOServiceGetMatchingServices consumes
    // the reference it is given.
    EXPECT_EQ(IOServiceGetMatchingServices(masterPort, IOServiceMatching(driverClass), &iterator), KERN_SUCCESS);
    std::vector<io_service_t> services;
    while (const io_service_t service = IOIteratorNext(iterator))
        services.push_back(service);
    EXPECT_EQ(IOObjectRelease(iterator), KERN_SUCCESS);
    return services;
}

// Returns 0 when the class has no service. Otherwise the caller owns the connection and ends it
// with IOServiceClose.
io_connect_t openFirstService(const char* driverClass)
{
    const auto services = servicesOf(driverClass);
    if (services.empty())
        return 0;
    io_connect_t connection = 0;
    EXPECT_EQ(IOServiceOpen(services[0], mach_task_self(), 0, &connection), KERN_SUCCESS);
    // All services are released, including the one just opened: the connection does not depend on
    // the service object, and callers go on to use it.
    for (const auto service : services)
        IOObjectRelease(service);
    return connection;
}

// How a raw service treats its one client.
enum class Ending
{
    hangUp,      // answers the first request with its bytes, then closes the connection
    stall,       // answers with its bytes (perhaps none, perhaps part of a reply), then sends nothing more
    neverAccept, // its accept queue is full from the start, and it never accepts
};

// A driver service that answers its first request with the bytes it is given; it keeps
// the request it received.
class RawService
{
public:
    // The socket is bound and listening before the constructor returns, so a test may match and
    // open right after it. The destructor leaves the socket file in place and bind fails on an
    // existing path, so one process can build only one RawService in its private /run.
    explicit RawService(std::vector<uint8_t> replyBytes, Ending howItEnds = Ending::hangUp)
        : reply(std::move(replyBytes)),
          ending(howItEnds)
    {
        // The results are ignored because a folder that already exists serves just as well; a real
        // failure shows up in the bind below.
        mkdir(DriverWire::serviceFolder, 0755);
        mkdir(DriverWire::classFolder(rawClass).c_str(), 0755);
        const auto path = DriverWire::classFolder(rawClass) + "/service";
        std::strcpy(address.sun_path, path.c_str());
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (ending == Ending::neverAccept)
        {
            // No server thread is started in this mode, so nothing ever takes a connection off the
            // queue.
            EXPECT_EQ(listen(listener, 0), 0);
            fillAcceptQueue();
            return;
        }
        EXPECT_EQ(listen(listener, 4), 0);
        server = std::thread([this] { serveOnce(); });
    }

    // The order matters: release wakes the server thread from accept or recv, the join waits until
    // it has finished with its descriptors, and only then is the listener closed.
    ~RawService()
    {
        release();
        if (server.joinable())
            server.join();
        for (const int fd : queued)
            close(fd);
        if (listener >= 0)
            close(listener);
    }

    // Once the service has answered and hung up.
    const DriverWire::Request& receivedRequest()
    {
        // Joining first makes sure the whole request has been stored before the test thread reads
        // it without the lock. A thread can be joined only once, so a test calls either this or
        // clientHungUp, and only once.
        server.join();
        return received;
    }

    // A stalling service: once the client has closed its end, whether it did so without
    // a further request.
    bool clientHungUp()
    {
        server.join();
        return hungUp;
    }

    // Ends every wait of the service, and with it the wait of a client that has no
    // deadline of its own.
    void release()
    {
        // serveOnce closes the connection and resets the field under the same lock, so this can't
        // shut down a descriptor number that has been closed and perhaps reused.
        const std::lock_guard<std::mutex> guard(lock);
        if (connection >= 0)
            shutdown(connection, SHUT_RDWR);
        if (ending != Ending::neverAccept)
        {
            // Shutting down wakes a blocked accept. The listener isn't closed here because the
            // server thread may still be using it; the destructor closes it after the join.
            shutdown(listener, SHUT_RDWR);
        }
        else if (listener >= 0)
        {
            // No thread uses the listener in this mode, so it can be closed at once, which ends
            // the wait of a client stuck in connect. The -1 keeps a second release and the
            // destructor from closing it again.
            close(listener);
            listener = -1;
        }
    }

private:
    // Connects until the kernel refuses. On Linux a non-blocking connect to a Unix socket whose
    // queue is full fails with EAGAIN, while a blocking one would wait here for good. The
    // descriptors that did connect stay in queued until the destructor.
    void fillAcceptQueue()
    {
        for (;;)
        {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            {
                EXPECT_EQ(errno, EAGAIN);
                close(fd);
                return;
            }
            queued.push_back(fd);
        }
    }

    // Runs on the server thread and handles one connection and one request, then returns.
    void serveOnce()
    {
        const int fd = accept(listener, nullptr, nullptr);
        // accept fails when release shuts the listener down before any client has come.
        if (fd < 0)
            return;
        {
            // Publishes the descriptor so that release can interrupt a receive or recv on it.
            const std::lock_guard<std::mutex> guard(lock);
            connection = fd;
        }
        // The wait for the client's end happens only when the request arrived and the reply went
        // out; in other cases the connection is closed directly and hungUp stays false.
        if (DriverWire::receive(fd, received) && DriverWire::sendAll(fd, reply) && ending == Ending::stall)
        {
            char byte = 0;
            // recv gives 0 once the peer has closed; a byte of a further request would give 1 and
            // leave hungUp false.
            hungUp = recv(fd, &byte, 1, 0) == 0;
        }
        const std::lock_guard<std::mutex> guard(lock);
        close(fd);
        connection = -1;
    }

    // Written by the server thread and read by the test only after the join.
    DriverWire::Request received;
    std::vector<uint8_t> reply;
    const Ending ending;
    sockaddr_un address = { AF_UNIX, {} };
    int listener = -1;
    std::vector<int> queued;
    std::mutex lock;
    // The client's descriptor while it is being served, otherwise -1; guarded by lock.
    int connection = -1;
    bool hungUp = false;
    std::thread server;
};

// The contents follow from the position, so a test can recompute them: the scalars are 0x1111,
// 0x2222 and so on, the structure bytes 1, 2, 3 and so on.
DriverWire::Reply replyWith(uint32_t scalars, uint32_t structSize, int32_t result = KERN_SUCCESS)
{
    DriverWire::Reply reply;
    reply.result = result;
    for (uint32_t i = 0; i < scalars; ++i)
        reply.scalarOutputs.push_back(0x1111 * (i + 1));
    for (uint32_t i = 0; i < structSize; ++i)
        reply.structOutput.push_back(static_cast<uint8_t>(i + 1));
    return reply;
}

// Meant for shortening; a size beyond the end would pad with zeros instead.
std::vector<uint8_t> cutTo(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Overwrites one 32-bit word and leaves the rest alone, so the header can announce more than
// follows it. Word 2, for example, covers bytes 8 to 11, and the word must lie within the bytes.
std::vector<uint8_t> withHeaderWord(std::vector<uint8_t> bytes, size_t word, uint32_t value)
{
    std::memcpy(bytes.data() + 4 * word, &value, sizeof value);
    return bytes;
}

struct ReplyCase
{
    const char* name;
    std::vector<uint8_t> replyBytes;
    kern_return_t expected; // KERN_SUCCESS, or kIOReturnError for any failure
    // This count and the next are compared only when the call succeeds; after a failure the
    // caller's own sizes must still be there.
    uint32_t scalarsDelivered;
    size_t structDelivered;
};

void PrintTo(const ReplyCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class MalformedReplyTest : public testing::TestWithParam<ReplyCase>
{
};

// The room offered to the call. The arrays behind it are larger, so a write past the offered room
// lands in memory the test can inspect.
constexpr uint32_t scalarRoom = 2;
constexpr size_t structRoom = 64;
constexpr size_t guard = 64;
// No structure byte that replyWith makes for these cases has this value, since they run from 1 to
// 65, so a delivered byte can't pass for an untouched one.
constexpr uint8_t untouched = 0xa5;

// Offers 2 of 4 scalars and 64 of 128 bytes, all filled with a pattern beforehand. After a failure
// everything must still hold the pattern and both counts their starting values; after a success
// only the delivered part may differ.
TEST_P(MalformedReplyTest, FailsTheCallWithoutTouchingMemoryBeyondTheCallersAreas)
{
    const auto& replyCase = GetParam();
    RawService service(replyCase.replyBytes);
    const io_connect_t connection = openFirstService(rawClass);
    ASSERT_NE(connection, 0u);

    const uint64_t inputs[] = { 48, 51 };
    const uint8_t structIn[] = { 7, 8, 9 };
    uint64_t scalars[scalarRoom + 2];
    uint8_t area[structRoom + guard];
    std::fill(std::begin(scalars), std::end(scalars), 0xa5a5a5a5a5a5a5a5);
    std::memset(area, untouched, sizeof area);
    uint32_t scalarCount = scalarRoom;
    size_t structSize = structRoom;

    const auto result = IOConnectCallMethod(connection, 26, inputs, 2, structIn, sizeof structIn,
                                            scalars, &scalarCount, area, &structSize);
    // Compares success with success only, so any failure code satisfies a case that expects a
    // failure.
    EXPECT_EQ(result == KERN_SUCCESS, replyCase.expected == KERN_SUCCESS) << std::hex << result;
    EXPECT_EQ(scalarCount, result == KERN_SUCCESS ? replyCase.scalarsDelivered : scalarRoom);
    EXPECT_EQ(structSize, result == KERN_SUCCESS ? replyCase.structDelivered : structRoom);
    for (size_t i = 0; i < std::size(scalars); ++i)
    {
        // In WellFormed, for example, scalar 0 becomes 0x1111 and scalars 1 to 3 keep the pattern.
        const bool delivered = result == KERN_SUCCESS && i < replyCase.scalarsDelivered;
        EXPECT_EQ(scalars[i], delivered ? 0x1111 * (i + 1) : 0xa5a5a5a5a5a5a5a5) << "scalar " << i;
    }
    for (size_t i = 0; i < sizeof area; ++i)
    {
        const bool delivered = result == KERN_SUCCESS && i < replyCase.structDelivered;
        ASSERT_EQ(area[i], delivered ? static_cast<uint8_t>(i + 1) : untouched) << "byte " << i;
    }
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);

    // The request as the service received it.
    const auto& received = service.receivedRequest();
    EXPECT_EQ(received.selector, 26u);
    EXPECT_EQ(received.scalarInputs, (std::vector<uint64_t> { 48, 51 }));
    EXPECT_EQ(received.structInput, (std::vector<uint8_t> { 7, 8, 9 }));
    EXPECT_EQ(received.scalarOutputsWanted, scalarRoom);
    EXPECT_EQ(received.structOutputWanted, structRoom);
}

// Has to stand before both case tables: namespace-scope objects of one file are initialised in the
// order of their definitions, and the tables copy from this one.
const auto wellFormed = DriverWire::encode(replyWith(1, 40));

// The failures cover three kinds: replies that end too early, such as one with 39 of its 40
// structure bytes; complete replies that carry an error or exceed the room by one; and headers
// that announce far more than follows.
const ReplyCase replyCases[] = {
    { "WellFormed", wellFormed, KERN_SUCCESS, 1, 40 },
    { "FillingTheAreas", DriverWire::encode(replyWith(scalarRoom, structRoom)), KERN_SUCCESS, scalarRoom, structRoom },
    { "DriverFailure", DriverWire::encode(replyWith(1, 40, kIOReturnError)), kIOReturnError, 0, 0 },
    { "NoReplyAtAll", {}, kIOReturnError, 0, 0 },
    { "HeaderCutShort", cutTo(wellFormed, 6), kIOReturnError, 0, 0 },
    { "ScalarsCutShort", cutTo(wellFormed, DriverWire::replyHeaderSize + 4), kIOReturnError, 0, 0 },
    { "StructureCutShort", cutTo(wellFormed, wellFormed.size() - 1), kIOReturnError, 0, 0 },
    { "StructureLongerThanTheArea", DriverWire::encode(replyWith(1, structRoom + 1)), kIOReturnError, 0, 0 },
    { "MoreScalarsThanTheRoom", DriverWire::encode(replyWith(scalarRoom + 1, 8)), kIOReturnError, 0, 0 },
    { "StructureSizeBeyondAnyLimit", withHeaderWord(wellFormed, 2, 0x7fffffff), kIOReturnError, 0, 0 },
    { "ScalarCountBeyondAnyLimit", withHeaderWord(wellFormed, 1, 0xffffffff), kIOReturnError, 0, 0 },
};

INSTANTIATE_TEST_SUITE_P(Replies, MalformedReplyTest, testing::ValuesIn(replyCases), CaseName());

// A call past its deadline (300 ms) ends well within this even on a loaded machine under a
// sanitizer, where a thread may wait seconds for a core; one that waits for good is let
// go only after 10 s.
constexpr std::chrono::milliseconds boundedWait { 5000 };

struct Timed
{
    kern_return_t result;
    long long elapsedMs;
};

// Times a call on a thread of its own. A call still waiting long after any deadline
// waits without one: the service then lets go, so that the test fails instead of hanging.
template <typename Call>
Timed timed(RawService& service, Call call)
{
    // Capturing call by reference is fine because get below waits for the thread before this
    // function returns.
    auto pending = std::async(std::launch::async, [&call] {
        const auto start = std::chrono::steady_clock::now();
        const kern_return_t result = call();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return Timed { result, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() };
    });
    if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout)
        service.release();
    // If the service had to let go, the elapsed time is at least about 10 s, so the caller's check
    // against boundedWait fails.
    return pending.get();
}

struct FaultCase
{
    const char* name;
    std::vector<uint8_t> replyBytes;
    Ending ending;
};

void PrintTo(const FaultCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class DriverFaultTest : public testing::TestWithParam<FaultCase>
{
};

// Opening is timed as well, because with a full accept queue the wait happens there and not in a
// call. With a stalling service the open succeeds and the first call is the one that runs into the
// deadline.
TEST_P(DriverFaultTest, EachCallFailsWithinTheDeadlineAndLaterCallsOnItsConnectionAtOnce)
{
    const auto& fault = GetParam();
    RawService service(fault.replyBytes, fault.ending);
    const auto services = servicesOf(rawClass);
    ASSERT_EQ(services.size(), 1u);

    io_connect_t connection = 0;
    const auto opening = timed(service, [&] { return IOServiceOpen(services[0], mach_task_self(), 0, &connection); });
    EXPECT_EQ(IOObjectRelease(services[0]), KERN_SUCCESS);
    EXPECT_LT(opening.elapsedMs, boundedWait.count());
    if (fault.ending == Ending::neverAccept)
    {
        EXPECT_NE(opening.result, KERN_SUCCESS);
        EXPECT_EQ(connection, 0u); // nothing is left that a later call could wait on
        return;
    }
    ASSERT_EQ(opening.result, KERN_SUCCESS);

    uint64_t version = 0;
    uint32_t count = 1;
    // version and count are shared by both calls; the checks after the first one confirm that the
    // failure left them as they were.
    const auto callVersion = [&] { return IOConnectCallScalarMethod(connection, 1, nullptr, 0, &version, &count); };
    const auto first = timed(service, callVersion);
    EXPECT_NE(first.result, KERN_SUCCESS);
    EXPECT_LT(first.elapsedMs, boundedWait.count());
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(count, 1u);
    // The stand-in gave up the connection rather than send another request on it.
    EXPECT_TRUE(service.clientHungUp());

    // The service's thread has ended by now, so no answer can come.
    const auto later = timed(service, callVersion);
    EXPECT_NE(later.result, KERN_SUCCESS);
    // Stricter than boundedWait: a call that waited for a reply again would need at least the
    // whole deadline.
    EXPECT_LT(later.elapsedMs, DriverWire::exchangeDeadline.count());
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
}

const FaultCase faultCases[] = {
    { "NeverReplies", {}, Ending::stall },
    { "StopsPartWayThroughItsReply", cutTo(wellFormed, DriverWire::replyHeaderSize + 4), Ending::stall },
    { "NeverAcceptsItsBacklogFull", {}, Ending::neverAccept },
};

INSTANTIATE_TEST_SUITE_P(Faults, DriverFaultTest, testing::ValuesIn(faultCases), CaseName());

// No driver is started in this process, so its private /run has no class folders.
TEST(IOKitMatching, AMissingFolderMeansNoService)
{
    EXPECT_TRUE(servicesOf("ZorvAudioDevice").empty());
    EXPECT_TRUE(servicesOf("NoSuchDriver").empty());
}

// The adapters are given as b, c, a with instances 1, 2, 0, so only name order yields 0, 1, 2. The
// adapter of the older class shares the name a, and its 7 must not appear.
TEST(IOKitMatching, ListsTheSocketsOfTheClassFolderInNameOrder)
{
    SimulatedDriver driver({ adapterOf(newerDriverClass, "b", 1), adapterOf(newerDriverClass, "c", 2),
                             adapterOf(newerDriverClass, "a", 0), adapterOf(olderDriverClass, "a", 7) });
    ASSERT_TRUE(driver.start());
    // Both names begin with 0 and sort before a, so either entry would come first if it were
    // listed.
    std::ofstream(DriverWire::classFolder(newerDriverClass) + "/0-not-a-socket") << "x";
    mkdir((DriverWire::classFolder(newerDriverClass) + "/0-folder").c_str(), 0755);

    std::vector<uint64_t> instances;
    for (const auto service : servicesOf(newerDriverClass))
    {
        io_connect_t connection = 0;
        ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), KERN_SUCCESS);
        EXPECT_EQ(IOObjectRelease(service), KERN_SUCCESS);
        // A start value that no adapter has, so a call that delivers nothing is noticed.
        uint64_t instance = 99;
        uint32_t count = 1;
        EXPECT_EQ(IOConnectCallScalarMethod(connection, 3, nullptr, 0, &instance, &count), KERN_SUCCESS);
        instances.push_back(instance);
        EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
    }
    EXPECT_EQ(instances, (std::vector<uint64_t> { 0, 1, 2 }));

    // Removed while the driver still exists, so that its class folder holds nothing foreign when
    // the driver is destroyed.
    unlink((DriverWire::classFolder(newerDriverClass) + "/0-not-a-socket").c_str());
    rmdir((DriverWire::classFolder(newerDriverClass) + "/0-folder").c_str());
}

// Covers both moments at which a driver can vanish: with a connection already open, and between
// matching a service and opening it.
TEST(IOKitConnection, FailsOnceTheDriverIsGone)
{
    auto driver = std::make_unique<SimulatedDriver>(std::vector<SimulatedDriver::Adapter> {
        adapterOf(newerDriverClass, "a", 0), adapterOf(newerDriverClass, "b", 1) });
    ASSERT_TRUE(driver->start());
    const auto services = servicesOf(newerDriverClass);
    ASSERT_EQ(services.size(), 2u);
    io_connect_t connection = 0;
    ASSERT_EQ(IOServiceOpen(services[0], mach_task_self(), 0, &connection), KERN_SUCCESS);

    driver.reset();
    EXPECT_NE(IOConnectCallScalarMethod(connection, 24, nullptr, 0, nullptr, nullptr), KERN_SUCCESS);
    io_connect_t late = 0;
    EXPECT_NE(IOServiceOpen(services[1], mach_task_self(), 0, &late), KERN_SUCCESS);
    // Closing still succeeds without a driver, but only once; after that the connection is invalid
    // for a second close and for calls.
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
    EXPECT_NE(IOServiceClose(connection), KERN_SUCCESS);
    EXPECT_NE(IOConnectCallScalarMethod(connection, 24, nullptr, 0, nullptr, nullptr), KERN_SUCCESS);
    for (const auto service : services)
        EXPECT_EQ(IOObjectRelease(service), KERN_SUCCESS);
}

// The message thread and the relay thread each use a handle of their own at once.
TEST(IOKitConnection, ConnectionsServeTwoThreadsAtOnce)
{
    SimulatedDriver driver({ adapterOf(newerDriverClass, "a", 0) });
    ASSERT_TRUE(driver.start());
    // An ASSERT in here leaves only the lambda, so the join below is reached even when a check
    // fails.
    const auto useOwnConnections = [] {
        for (int round = 0; round < 20; ++round)
        {
            const io_connect_t connection = openFirstService(newerDriverClass);
            ASSERT_NE(connection, 0u);
            for (int call = 0; call < 10; ++call)
            {
                const uint64_t inputs[] = { 48, 51, 240, 0 };
                uint64_t id = 0;
                uint32_t count = 1;
                ASSERT_EQ(IOConnectCallScalarMethod(connection, 4, inputs, 4, &id, &count), KERN_SUCCESS);
                ASSERT_EQ(id, 0x0114u);
            }
            ASSERT_EQ(IOServiceClose(connection), KERN_SUCCESS);
        }
    };
    std::thread other(useOwnConnections);
    useOwnConnections();
    other.join();
    EXPECT_TRUE(driver.waitForOpenConnections(0, 0));
    // Two threads with 20 rounds of 10 calls each make 400, so no call was lost or sent twice.
    EXPECT_EQ(driver.calls(0, 4).size(), 400u);
}
} // namespace
