/*
 * Turns requests and replies into bytes and back, and moves them whole over a stream socket
 * despite partial transfers, signals and deadlines. To send, encode builds the message in memory
 * and sendAll pushes it out. To receive, the fixed header is read first and its counts are
 * checked; only then are the vectors sized and the payload read into them. A failed transfer can
 * leave the stream in the middle of a message, and nothing here finds the next boundary again.
 */
#include "platform/IOKit/DriverWire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace DriverWire
{
namespace
{
// Appends the four bytes as they lie in memory: 1 becomes 01 00 00 00 on a little-endian machine.
void putUint32(std::vector<uint8_t>& bytes, uint32_t value)
{
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

void putScalars(std::vector<uint8_t>& bytes, const std::vector<uint64_t>& scalars)
{
    const auto* raw = reinterpret_cast<const uint8_t*>(scalars.data());
    bytes.insert(bytes.end(), raw, raw + scalars.size() * sizeof(uint64_t));
}

// The index counts 32-bit fields, not bytes: index 3 reads bytes 12 to 15. The copy avoids a
// misaligned read, since a byte array has no alignment guarantee.
uint32_t uint32At(const uint8_t* bytes, size_t index)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes + index * sizeof value, sizeof value);
    return value;
}

// True once the socket is ready for the events; false when the deadline passes first.
// Without a deadline the read or write that follows does the waiting.
bool readyBefore(int fd, short events, Clock::time_point deadline)
{
    if (deadline == noDeadline)
        return true;

    for (;;)
    {
        // Worked out afresh on each turn, so signals cannot stretch the wait. Rounding up makes
        // 0.4 ms left a 1 ms wait; rounding down would give 0 and end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd polled = { fd, events, 0 };
        const int ready = poll(&polled, 1, static_cast<int>(left));
        // Errors and hang-ups count as ready too; the send or recv that follows reports them.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// With a deadline the calls must not block: readyBefore has done the waiting.
int flagsFor(Clock::time_point deadline)
{
    return deadline == noDeadline ? 0 : MSG_DONTWAIT;
}

// Reads errno, so it must directly follow the failed call. With a deadline, EAGAIN means going
// back to poll; without one it means the socket's own time-out ran out, which ends the transfer.
bool mayTryAgain(Clock::time_point deadline)
{
    return errno == EINTR || (deadline != noDeadline && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// A size of 0 succeeds without touching the socket or the deadline. A stream that ends early gives
// n == 0 and fails.
bool receiveAll(int fd, void* destination, size_t size, Clock::time_point deadline)
{
    auto* bytes = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < size)
    {
        if (!readyBefore(fd, POLLIN, deadline))
            return false;
        // Asks only for the bytes still missing, so the start of a following message stays in the
        // socket.
        const auto n = recv(fd, bytes + done, size - done, flagsFor(deadline));
        if (n < 0 && mayTryAgain(deadline))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The count sizes the allocation, so callers check it against the limit first.
bool receiveScalars(int fd, uint32_t count, std::vector<uint64_t>& scalars, Clock::time_point deadline)
{
    scalars.assign(count, 0);
    return receiveAll(fd, scalars.data(), count * sizeof(uint64_t), deadline);
}

bool receiveBytes(int fd, uint32_t size, std::vector<uint8_t>& bytes, Clock::time_point deadline)
{
    bytes.assign(size, 0);
    return receiveAll(fd, bytes.data(), size, deadline);
}
} // namespace

std::string classFolder(const std::string& driverClass)
{
    return std::string(serviceFolder) + "/" + driverClass;
}

// The field order must match the indexes receive uses. Two scalars and 5 structure bytes make 20 +
// 16 + 5 = 41 bytes.
std::vector<uint8_t> encode(const Request& request)
{
    std::vector<uint8_t> bytes;
    putUint32(bytes, request.selector);
    putUint32(bytes, static_cast<uint32_t>(request.scalarInputs.size()));
    putUint32(bytes, static_cast<uint32_t>(request.structInput.size()));
    putUint32(bytes, request.scalarOutputsWanted);
    putUint32(bytes, request.structOutputWanted);
    putScalars(bytes, request.scalarInputs);
    bytes.insert(bytes.end(), request.structInput.begin(), request.structInput.end());
    return bytes;
}

std::vector<uint8_t> encode(const Reply& reply)
{
    std::vector<uint8_t> bytes;
    // The cast keeps the bit pattern of a negative result, and receive casts it back.
    putUint32(bytes, static_cast<uint32_t>(reply.result));
    putUint32(bytes, static_cast<uint32_t>(reply.scalarOutputs.size()));
    putUint32(bytes, static_cast<uint32_t>(reply.structOutput.size()));
    putScalars(bytes, reply.scalarOutputs);
    bytes.insert(bytes.end(), reply.structOutput.begin(), reply.structOutput.end());
    return bytes;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        if (!readyBefore(fd, POLLOUT, deadline))
            return false;
        const auto n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | flagsFor(deadline));
        if (n < 0 && mayTryAgain(deadline))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receive(int fd, Request& request, Clock::time_point deadline)
{
    uint8_t header[requestHeaderSize];
    if (!receiveAll(fd, header, sizeof header, deadline))
        return false;

    request.selector = uint32At(header, 0);
    const uint32_t scalarCount = uint32At(header, 1);
    const uint32_t structSize = uint32At(header, 2);
    request.scalarOutputsWanted = uint32At(header, 3);
    request.structOutputWanted = uint32At(header, 4);
    // Checked before anything is allocated. A refusal leaves the payload unread, so the stream
    // cannot carry another message after it.
    if (scalarCount > maxScalars || structSize > maxStructBytes
        || request.scalarOutputsWanted > maxScalars || request.structOutputWanted > maxStructBytes)
        return false;

    return receiveScalars(fd, scalarCount, request.scalarInputs, deadline)
        && receiveBytes(fd, structSize, request.structInput, deadline);
}

bool receive(int fd, Reply& reply, Clock::time_point deadline)
{
    uint8_t header[replyHeaderSize];
    if (!receiveAll(fd, header, sizeof header, deadline))
        return false;

    reply.result = static_cast<int32_t>(uint32At(header, 0));
    const uint32_t scalarCount = uint32At(header, 1);
    const uint32_t structSize = uint32At(header, 2);
    if (scalarCount > maxScalars || structSize > maxStructBytes)
        return false;

    // Scalars come first on the wire, so the order of these two reads matters. On failure the
    // reply may be partly filled.
    return receiveScalars(fd, scalarCount, reply.scalarOutputs, deadline)
        && receiveBytes(fd, structSize, reply.structOutput, deadline);
}
} // namespace DriverWire
