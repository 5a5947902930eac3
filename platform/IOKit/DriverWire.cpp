#include "platform/IOKit/DriverWire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace DriverWire
{
namespace
{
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

uint32_t uint32At(const uint8_t* bytes, size_t index)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes + index * sizeof value, sizeof value);
    return value;
}

bool receiveAll(int fd, void* destination, size_t size)
{
    auto* bytes = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < size)
    {
        const auto n = recv(fd, bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receiveScalars(int fd, uint32_t count, std::vector<uint64_t>& scalars)
{
    scalars.assign(count, 0);
    return receiveAll(fd, scalars.data(), count * sizeof(uint64_t));
}

bool receiveBytes(int fd, uint32_t size, std::vector<uint8_t>& bytes)
{
    bytes.assign(size, 0);
    return receiveAll(fd, bytes.data(), size);
}
} // namespace

std::string classFolder(const std::string& driverClass)
{
    return std::string(serviceFolder) + "/" + driverClass;
}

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
    putUint32(bytes, static_cast<uint32_t>(reply.result));
    putUint32(bytes, static_cast<uint32_t>(reply.scalarOutputs.size()));
    putUint32(bytes, static_cast<uint32_t>(reply.structOutput.size()));
    putScalars(bytes, reply.scalarOutputs);
    bytes.insert(bytes.end(), reply.structOutput.begin(), reply.structOutput.end());
    return bytes;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const auto n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receive(int fd, Request& request)
{
    uint8_t header[requestHeaderSize];
    if (!receiveAll(fd, header, sizeof header))
        return false;

    request.selector = uint32At(header, 0);
    const uint32_t scalarCount = uint32At(header, 1);
    const uint32_t structSize = uint32At(header, 2);
    request.scalarOutputsWanted = uint32At(header, 3);
    request.structOutputWanted = uint32At(header, 4);
    if (scalarCount > maxScalars || structSize > maxStructBytes
        || request.scalarOutputsWanted > maxScalars || request.structOutputWanted > maxStructBytes)
        return false;

    return receiveScalars(fd, scalarCount, request.scalarInputs)
        && receiveBytes(fd, structSize, request.structInput);
}

bool receive(int fd, Reply& reply)
{
    uint8_t header[replyHeaderSize];
    if (!receiveAll(fd, header, sizeof header))
        return false;

    reply.result = static_cast<int32_t>(uint32At(header, 0));
    const uint32_t scalarCount = uint32At(header, 1);
    const uint32_t structSize = uint32At(header, 2);
    if (scalarCount > maxScalars || structSize > maxStructBytes)
        return false;

    return receiveScalars(fd, scalarCount, reply.scalarOutputs)
        && receiveBytes(fd, structSize, reply.structOutput);
}
} // namespace DriverWire
