/*
 * Serves simulated adapters over Unix sockets, one listening socket per adapter, from a single
 * thread that polls them all. A request passes from serve through answer to respond, which records
 * and counts it and applies a planned failure, and otherwise on to perform for the real reply. The
 * methods called from test threads share the adapter states and the call record with that thread
 * under one mutex, and a change counter wakes those who wait. The listeners and the wake pipe need
 * no lock, because start fills them before the thread exists and stop releases them after joining
 * it.
 */
#include "SimulatedDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
constexpr size_t fieldSize = 256;
constexpr uint32_t blockDataSize = 2048;
// A MIDI block is a 4-byte length followed by room for 2048 data bytes, so 2052 bytes in all.
constexpr uint32_t blockSize = 4 + blockDataSize;

// What each call must carry, as the real driver's method table demands.
struct Shape
{
    uint32_t scalarInputs;
    size_t structInput;
    uint32_t scalarOutputs;
    uint32_t structOutput;
};

// A MIDI block has its full size here however few bytes it carries: a 3-byte write still sends
// 2052.
const std::map<uint32_t, Shape> shapes = {
    { DriverSelector::cardInformation, { 0, 0, 0, 2 * fieldSize } },
    { DriverSelector::interfaceVersion, { 0, 0, 1, 0 } },
    { DriverSelector::instanceNumber, { 0, 0, 1, 0 } },
    { DriverSelector::deviceID, { 4, 0, 1, 0 } },
    { DriverSelector::midiStart, { 0, 0, 0, 0 } },
    { DriverSelector::midiStop, { 0, 0, 0, 0 } },
    { DriverSelector::midiRead, { 0, 0, 0, blockSize } },
    { DriverSelector::midiWrite, { 0, blockSize, 0, 0 } },
};

// Sizes must match exactly and unknown selectors fail, which lets perform read the input without
// checking its size again.
bool hasShape(const DriverWire::Request& request)
{
    const auto found = shapes.find(request.selector);
    if (found == shapes.end())
        return false;
    const auto& shape = found->second;
    return request.scalarInputs.size() == shape.scalarInputs && request.structInput.size() == shape.structInput
        && request.scalarOutputsWanted == shape.scalarOutputs && request.structOutputWanted == shape.structOutput;
}

std::vector<uint8_t> cardInformation(const SimulatedDriver::Adapter& adapter)
{
    // Zero-filled, so a shorter text is followed by zero bytes. The location starts at byte 256
    // whatever the name's length, and longer texts are cut.
    std::vector<uint8_t> fields(2 * fieldSize, 0);
    std::copy_n(adapter.name.begin(), std::min(adapter.name.size(), fieldSize), fields.begin());
    std::copy_n(adapter.location.begin(), std::min(adapter.location.size(), fieldSize),
                fields.begin() + fieldSize);
    return fields;
}

std::string serviceNameOf(const SimulatedDriver::Adapter& adapter, size_t index)
{
    if (!adapter.serviceName.empty())
        return adapter.serviceName;
    // Index 3 gives "adapter03" and 12 gives "adapter12"; the padding keeps name order equal to
    // index order up to 99.
    return (index < 10 ? "adapter0" : "adapter") + std::to_string(index);
}

void setTimeouts(int fd)
{
    // A client that stops halfway through a message is dropped instead of stalling all.
    const timeval timeout = { 2, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}
} // namespace

// The parameter is moved from, so the states take their count from the member, which is declared
// earlier and therefore already filled.
SimulatedDriver::SimulatedDriver(std::vector<Adapter> adaptersToServe)
    : adapters(std::move(adaptersToServe)),
      states(adapters.size())
{
    for (size_t i = 0; i < adapters.size(); ++i)
        states[i].midiIn.assign(adapters[i].midiIn.begin(), adapters[i].midiIn.end());
}

SimulatedDriver::~SimulatedDriver()
{
    // Destroying a std::thread that is still joinable would end the program, so it is joined here
    // at the latest.
    stop();
}

std::string SimulatedDriver::socketPath(size_t adapter) const
{
    return DriverWire::classFolder(adapters[adapter].driverClass) + "/" + serviceNameOf(adapters[adapter], adapter);
}

bool SimulatedDriver::listen(size_t adapter)
{
    const auto path = socketPath(adapter);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because the closing zero byte needs a place.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Failures are ignored, as the folders may exist already; a folder that is really missing
    // makes bind fail below.
    mkdir(DriverWire::serviceFolder, 0755);
    mkdir(DriverWire::classFolder(adapters[adapter].driverClass).c_str(), 0755);
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());

    // Non-blocking, so that a client that leaves between poll and accept cannot hold up the only
    // serving thread.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // Stored before bind, so that stop closes it if a later step fails. Listener i belongs to
    // adapter i, which relies on opening them in order.
    listeners.push_back(fd);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::listen(fd, 16) == 0;
}

bool SimulatedDriver::start()
{
    if (thread.joinable())
        return true;

    for (size_t i = 0; i < adapters.size(); ++i)
    {
        if (!listen(i))
        {
            stop();
            return false;
        }
    }
    // The pipe must exist before the thread does, since serve polls its read end.
    if (pipe2(wakeFds, O_CLOEXEC) != 0)
    {
        stop();
        return false;
    }
    thread = std::thread([this] { serve(); });
    return true;
}

void SimulatedDriver::stop()
{
    if (thread.joinable())
    {
        // The thread polls without a time limit, so this byte is what ends its wait; without it
        // the join could hang.
        const char wake = 1;
        [[maybe_unused]] const auto written = write(wakeFds[1], &wake, 1);
        thread.join();
    }
    // The -1 lets stop run again, or after a failed start, without closing a descriptor twice.
    for (int& fd : wakeFds)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    // After a failed start this covers just the adapters whose sockets were opened.
    for (size_t i = 0; i < listeners.size(); ++i)
    {
        close(listeners[i]);
        unlink(socketPath(i).c_str());
        // rmdir removes only empty folders, so a class folder shared by several adapters stays
        // until its last socket is gone.
        rmdir(DriverWire::classFolder(adapters[i].driverClass).c_str());
    }
    listeners.clear();
    rmdir(DriverWire::serviceFolder);
}

void SimulatedDriver::setWriteObserver(std::function<void(size_t, const std::vector<uint8_t>&)> observer)
{
    // Set without the lock, and answer reads it without one, so it must not change while the
    // thread runs.
    writeObserver = std::move(observer);
}

void SimulatedDriver::stopRecording()
{
    const std::lock_guard<std::mutex> guard(lock);
    recording = false;
    record.clear();
    for (auto& state : states)
        state.written.clear();
}

void SimulatedDriver::serve()
{
    std::vector<Connection> connections;
    for (;;)
    {
        // Entry 0 is the wake pipe, then come the listeners, then the connections. With two
        // adapters the first connection is entry 3.
        std::vector<pollfd> polled = { { wakeFds[0], POLLIN, 0 } };
        for (const int listener : listeners)
            polled.push_back({ listener, POLLIN, 0 });
        for (const auto& connection : connections)
            polled.push_back({ connection.fd, POLLIN, 0 });

        if (poll(polled.data(), polled.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (polled[0].revents != 0)
            break;

        const size_t firstConnection = 1 + listeners.size();
        // Runs backwards, so that erasing one connection does not shift those still to be visited.
        // New ones are accepted afterwards, because they have no entry in this poll list.
        for (size_t k = polled.size() - firstConnection; k-- > 0;)
        {
            if (polled[firstConnection + k].revents != 0 && !answer(connections[k]))
            {
                dropConnection(connections[k]);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        for (size_t i = 0; i < listeners.size(); ++i)
        {
            if (polled[1 + i].revents != 0)
                acceptConnection(i, connections);
        }
    }

    for (const auto& connection : connections)
        dropConnection(connection);
}

void SimulatedDriver::acceptConnection(size_t adapter, std::vector<Connection>& connections)
{
    // On Linux the accepted socket does not inherit the non-blocking flag, so the timeouts set
    // next take effect.
    const int fd = accept4(listeners[adapter], nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    setTimeouts(fd);

    const std::lock_guard<std::mutex> guard(lock);
    connections.push_back({ fd, adapter, ++lastConnection });
    ++states[adapter].openConnections;
    changed();
}

// Closes and counts only; the caller must take the entry out of its list.
void SimulatedDriver::dropConnection(const Connection& connection)
{
    close(connection.fd);
    const std::lock_guard<std::mutex> guard(lock);
    --states[connection.adapter].openConnections;
    changed();
}

bool SimulatedDriver::answer(const Connection& connection)
{
    DriverWire::Request request;
    if (!DriverWire::receive(connection.fd, request))
        return false;

    // Carries the written bytes out of respond, so that the observer and the delay run without the
    // lock and tests can look at the state meanwhile.
    std::vector<uint8_t> accepted;
    const auto reply = respond(connection, request, accepted);
    if (!accepted.empty() && writeObserver)
        writeObserver(connection.adapter, accepted);
    // The bytes of a write count as taken once it arrived, however late the reply.
    std::this_thread::sleep_for(adapters[connection.adapter].replyDelay);
    return DriverWire::sendAll(connection.fd, DriverWire::encode(reply));
}

DriverWire::Reply SimulatedDriver::respond(const Connection& connection, const DriverWire::Request& request,
                                           std::vector<uint8_t>& accepted)
{
    // Held through perform as well, which must therefore not lock again. Waiters woken by the
    // change below get the lock only after the call has taken effect, though perhaps before its
    // reply is sent.
    const std::lock_guard<std::mutex> guard(lock);
    if (recording)
        record.push_back({ connection.adapter, connection.number, request.selector, request.scalarInputs,
                           request.structInput, request.scalarOutputsWanted, request.structOutputWanted,
                           std::chrono::steady_clock::now() });
    changed();

    auto& state = states[connection.adapter];
    // Failed and misshapen calls count too. With nth 2, the first call gets number 1 and passes,
    // the second fails. The first matching failure wins, and it leaves the MIDI queues untouched.
    const uint64_t number = ++state.callCounts[request.selector];
    for (const auto& failure : state.failures)
    {
        if (failure.selector == request.selector && (failure.nth == 0 || failure.nth == number))
        {
            DriverWire::Reply failed;
            failed.result = failure.result;
            return failed;
        }
    }

    if (!hasShape(request))
    {
        DriverWire::Reply refused;
        refused.result = kIOReturnBadArgument;
        return refused;
    }
    return perform(connection.adapter, request, accepted);
}

DriverWire::Reply SimulatedDriver::perform(size_t adapter, const DriverWire::Request& request,
                                           std::vector<uint8_t>& accepted)
{
    const auto& config = adapters[adapter];
    auto& state = states[adapter];
    DriverWire::Reply reply;
    switch (request.selector)
    {
        case DriverSelector::cardInformation:
            reply.structOutput = cardInformation(config);
            break;
        case DriverSelector::interfaceVersion:
            reply.scalarOutputs = { config.interfaceVersion };
            break;
        case DriverSelector::instanceNumber:
            reply.scalarOutputs = { config.instanceNumber };
            break;
        case DriverSelector::deviceID:
            reply.scalarOutputs = { config.deviceID };
            break;
        case DriverSelector::midiRead:
        {
            // With 3000 bytes queued, one read delivers 2048 and the next 952; an empty queue
            // gives length 0.
            const auto count = static_cast<uint32_t>(std::min<size_t>(state.midiIn.size(), blockDataSize));
            // An override changes only the reported number, not the bytes delivered or removed
            // from the queue.
            const uint32_t length = state.reportedReadLength.value_or(count);
            reply.structOutput.assign(blockSize, 0);
            std::memcpy(reply.structOutput.data(), &length, sizeof length);
            std::copy_n(state.midiIn.begin(), count, reply.structOutput.begin() + 4);
            state.midiIn.erase(state.midiIn.begin(), state.midiIn.begin() + count);
            break;
        }
        case DriverSelector::midiWrite:
        {
            uint32_t length = 0;
            std::memcpy(&length, request.structInput.data(), sizeof length);
            // Checked before copying, as a larger length would run past the block. A length of 0
            // is accepted, but leaves nothing for the observer.
            if (length > blockDataSize)
            {
                reply.result = kIOReturnBadArgument;
                break;
            }
            accepted.assign(request.structInput.begin() + 4, request.structInput.begin() + 4 + length);
            if (recording)
                state.written.insert(state.written.end(), accepted.begin(), accepted.end());
            break;
        }
        default: // start and stop: nothing to answer
            break;
    }
    return reply;
}

// Call with the lock held. The counter lets waitFor notice a change that came before it began to
// wait.
void SimulatedDriver::changed()
{
    ++changeCount;
    changeSignal.notify_all();
}

void SimulatedDriver::feed(size_t adapter, const std::vector<uint8_t>& bytes)
{
    const std::lock_guard<std::mutex> guard(lock);
    states[adapter].midiIn.insert(states[adapter].midiIn.end(), bytes.begin(), bytes.end());
    changed();
}

void SimulatedDriver::setReportedReadLength(size_t adapter, std::optional<uint32_t> length)
{
    const std::lock_guard<std::mutex> guard(lock);
    states[adapter].reportedReadLength = length;
}

void SimulatedDriver::failEveryCall(size_t adapter, uint32_t selector, kern_return_t result)
{
    const std::lock_guard<std::mutex> guard(lock);
    states[adapter].failures.push_back({ selector, 0, result });
}

void SimulatedDriver::failCallNumber(size_t adapter, uint32_t selector, uint64_t nth, kern_return_t result)
{
    const std::lock_guard<std::mutex> guard(lock);
    // Numbers run per adapter and selector, so an nth that has already passed no longer matches.
    states[adapter].failures.push_back({ selector, nth, result });
}

void SimulatedDriver::clearFailures(size_t adapter)
{
    const std::lock_guard<std::mutex> guard(lock);
    states[adapter].failures.clear();
}

std::vector<SimulatedDriver::Call> SimulatedDriver::calls() const
{
    const std::lock_guard<std::mutex> guard(lock);
    // Returns a copy made under the lock, so the caller can read it while more calls arrive.
    return record;
}

std::vector<SimulatedDriver::Call> SimulatedDriver::calls(size_t adapter, uint32_t selector) const
{
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<Call> matching;
    std::copy_if(record.begin(), record.end(), std::back_inserter(matching),
                 [&](const Call& call) { return call.adapter == adapter && call.selector == selector; });
    return matching;
}

std::vector<uint8_t> SimulatedDriver::written(size_t adapter) const
{
    const std::lock_guard<std::mutex> guard(lock);
    return states[adapter].written;
}

int SimulatedDriver::openConnections(size_t adapter) const
{
    const std::lock_guard<std::mutex> guard(lock);
    return states[adapter].openConnections;
}

bool SimulatedDriver::waitFor(const std::function<bool()>& condition, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        uint64_t seen = 0;
        {
            const std::lock_guard<std::mutex> guard(lock);
            // Read before the condition is tested: if a call arrives during the test, the counter
            // goes from 7 to 8, say, and the wait below returns at once.
            seen = changeCount;
        }
        // Tested without the lock, because the accessors it may use take it themselves. It is
        // tested at least once, even with a timeout of 0.
        if (condition())
            return true;

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Also polled, for conditions that depend on more than this driver.
        std::unique_lock<std::mutex> guard(lock);
        changeSignal.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(10)),
                                [&] { return changeCount != seen; });
    }
}

bool SimulatedDriver::waitForCalls(size_t adapter, uint32_t selector, size_t count, int timeoutMs) const
{
    // Counts recorded calls, so after stopRecording a count above 0 is not reached and the wait
    // times out.
    return waitFor([&] { return calls(adapter, selector).size() >= count; }, timeoutMs);
}

bool SimulatedDriver::waitForOpenConnections(size_t adapter, int count, int timeoutMs) const
{
    // Needs the exact number, since connections close as well as open.
    return waitFor([&] { return openConnections(adapter) == count; }, timeoutMs);
}
