#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// How a user-client connection talks to a driver service: one request, then one reply,
// on a Unix-domain stream socket. Integers are in native byte order.
//
// request: uint32 selector, uint32 scalar input count, uint32 structure input size,
//          uint32 scalar outputs wanted, uint32 structure output size wanted,
//          then the scalar inputs (uint64 each), then the structure input bytes
// reply:   int32 result, uint32 scalar output count, uint32 structure output size,
//          then the scalar outputs (uint64 each), then the structure output bytes
//
// A receiver refuses any count or size above the limits below, so that nothing it
// reads can make it allocate or copy without bound.
namespace DriverWire
{
constexpr const char* serviceFolder = "/run/zorv-driver";
constexpr uint32_t maxScalars = 16;
constexpr uint32_t maxStructBytes = 4096;
constexpr size_t requestHeaderSize = 20;
constexpr size_t replyHeaderSize = 12;

// How long a connect to a service, or a whole call (request sent, reply read), may take
// before it fails. Well below the 1000 ms the relay thread's owner waits for it to stop,
// so that a driver that stalls can never hold the thread past that.
constexpr std::chrono::milliseconds exchangeDeadline { 300 };

struct Request
{
    uint32_t selector = 0;
    std::vector<uint64_t> scalarInputs;
    std::vector<uint8_t> structInput;
    uint32_t scalarOutputsWanted = 0;
    uint32_t structOutputWanted = 0;
};

struct Reply
{
    int32_t result = 0;
    std::vector<uint64_t> scalarOutputs;
    std::vector<uint8_t> structOutput;
};

// The folder whose sockets are the services of one driver class.
std::string classFolder(const std::string& driverClass);

std::vector<uint8_t> encode(const Request& request);
std::vector<uint8_t> encode(const Reply& reply);

using Clock = std::chrono::steady_clock;
// No deadline: each read and write waits as long as the socket's own settings let it.
constexpr Clock::time_point noDeadline = Clock::time_point::max();

// Writes every byte; false when the socket fails or the deadline passes first. Never
// raises SIGPIPE.
bool sendAll(int fd, const std::vector<uint8_t>& bytes, Clock::time_point deadline = noDeadline);

// Read exactly one message; false when the stream ends first, a read fails, the
// deadline passes or a count or size is above the limits.
bool receive(int fd, Request& request, Clock::time_point deadline = noDeadline);
bool receive(int fd, Reply& reply, Clock::time_point deadline = noDeadline);
} // namespace DriverWire
