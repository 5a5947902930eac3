#pragma once

#include "platform/IOKit/DriverWire.h"

#include <IOKit/IOKitLib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The adapter driver's user-client method numbers.
namespace DriverSelector
{
constexpr uint32_t cardInformation = 0;
constexpr uint32_t interfaceVersion = 1;
constexpr uint32_t instanceNumber = 3;
constexpr uint32_t deviceID = 4;
constexpr uint32_t midiStart = 24;
constexpr uint32_t midiStop = 25;
constexpr uint32_t midiRead = 26;
constexpr uint32_t midiWrite = 27;
} // namespace DriverSelector

// A stand-in for the adapters' kernel driver: serves the services of a set of adapters,
// each a socket in the driver folder, from a thread of its own, answers the driver
// calls as the real driver does and records every call. Several connections to one
// adapter may be open at once.
//
//     SimulatedDriver::Adapter adapter;
//     adapter.instanceNumber = 2;
//     SimulatedDriver driver({ adapter });
//     ASSERT_TRUE(driver.start());
//     driver.feed(0, { 0x90, 0x3c, 0x7f });
//     ASSERT_TRUE(driver.waitForCalls(0, DriverSelector::midiWrite, 1));
class SimulatedDriver
{
public:
    struct Adapter
    {
        std::string driverClass = "ZorvAudioDevice";
        // The socket's file name, which sets the service order; empty: "adapter" and the
        // adapter's index in two digits.
        std::string serviceName;
        uint64_t interfaceVersion = 5;
        uint64_t instanceNumber = 0;
        uint64_t deviceID = 0x0114;
        // Up to 256 bytes each; 256 fill the field without a zero byte.
        std::string name = "Simulated adapter";
        std::string location = "Simulated slot";
        std::vector<uint8_t> midiIn; // delivered by MIDI reads
        // How long every reply waits, as a slow driver's would. The driver answers one
        // call at a time, so a call on another connection waits for it too.
        std::chrono::milliseconds replyDelay { 0 };
    };

    struct Call
    {
        size_t adapter = 0;
        uint64_t connection = 0; // the driver's own number for the connection, from 1
        uint32_t selector = 0;
        std::vector<uint64_t> scalarInputs;
        std::vector<uint8_t> structInput;
        uint32_t scalarOutputsWanted = 0;
        uint32_t structOutputWanted = 0;
        std::chrono::steady_clock::time_point time;
    };

    explicit SimulatedDriver(std::vector<Adapter> adapters);
    ~SimulatedDriver(); // stops serving and removes the sockets

    SimulatedDriver(const SimulatedDriver&) = delete;
    SimulatedDriver& operator=(const SimulatedDriver&) = delete;

    // Creates the sockets (they exist once this returns true) and starts serving.
    bool start();
    void stop();

    // Called on the driver's thread with the data bytes of each MIDI write it accepts.
    // Set it before start().
    void setWriteObserver(std::function<void(size_t adapter, const std::vector<uint8_t>& bytes)> observer);
    // Keeps no record of calls or written bytes from now on, for long runs; the call
    // counts that failCallNumber uses go on.
    void stopRecording();

    // Bytes for later MIDI reads; a read delivers min(queued, 2048) of them.
    void feed(size_t adapter, const std::vector<uint8_t>& bytes);
    // The length a MIDI read reports, whatever it delivers; nullopt: the delivered count.
    void setReportedReadLength(size_t adapter, std::optional<uint32_t> length);

    // Every later call of the selector fails with the result.
    void failEveryCall(size_t adapter, uint32_t selector, kern_return_t result = kIOReturnError);
    // Only the nth call of the selector to this adapter fails, counting from 1 since start.
    void failCallNumber(size_t adapter, uint32_t selector, uint64_t nth, kern_return_t result = kIOReturnError);
    void clearFailures(size_t adapter);

    std::vector<Call> calls() const;
    std::vector<Call> calls(size_t adapter, uint32_t selector) const;
    // The data bytes of every accepted MIDI write, in order.
    std::vector<uint8_t> written(size_t adapter) const;
    int openConnections(size_t adapter) const;
    std::string socketPath(size_t adapter) const;

    // Waits until the condition holds or the deadline passes; true when it held. The
    // condition may call this object's accessors.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) const;
    bool waitForCalls(size_t adapter, uint32_t selector, size_t count, int timeoutMs = 10000) const;
    bool waitForOpenConnections(size_t adapter, int count, int timeoutMs = 10000) const;

private:
    struct Failure
    {
        uint32_t selector;
        uint64_t nth; // 0: every call
        kern_return_t result;
    };

    struct AdapterState
    {
        std::deque<uint8_t> midiIn;
        std::optional<uint32_t> reportedReadLength;
        std::vector<Failure> failures;
        std::map<uint32_t, uint64_t> callCounts;
        std::vector<uint8_t> written;
        int openConnections = 0;
    };

    struct Connection
    {
        int fd;
        size_t adapter;
        uint64_t number;
    };

    bool listen(size_t adapter);
    void serve();
    void acceptConnection(size_t adapter, std::vector<Connection>& connections);
    void dropConnection(const Connection& connection);
    bool answer(const Connection& connection);
    DriverWire::Reply respond(const Connection& connection, const DriverWire::Request& request,
                              std::vector<uint8_t>& accepted);
    DriverWire::Reply perform(size_t adapter, const DriverWire::Request& request,
                              std::vector<uint8_t>& accepted);
    void changed();

    const std::vector<Adapter> adapters;
    std::vector<int> listeners;
    int wakeFds[2] = { -1, -1 };
    std::thread thread;
    std::function<void(size_t, const std::vector<uint8_t>&)> writeObserver;

    mutable std::mutex lock;
    mutable std::condition_variable changeSignal;
    uint64_t changeCount = 0;
    uint64_t lastConnection = 0;
    bool recording = true;
    std::vector<AdapterState> states;
    std::vector<Call> record;
};
