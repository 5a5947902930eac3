/*
 * Implements the IOKit calls with sockets found in a folder and a process-wide table that maps
 * integer names to iterators, services and connections. A matching dictionary becomes an iterator
 * over socket paths, the iterator yields service names, opening a service connects its socket and
 * yields a connection name, and method calls travel over that connection. Matching only lists
 * paths; a driver is first contacted in IOServiceOpen. A method call checks its arguments before
 * it looks up the connection, and writes the caller's outputs only after the whole reply has
 * arrived and fits.
 */
#include <IOKit/IOKitLib.h>

#include "platform/IOKit/DriverWire.h"
#include "platform/IOKit/IOObjectTable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// Created by IOServiceMatching and deleted by IOServiceGetMatchingServices, so each one serves a
// single lookup.
struct IOMatchingDictionary
{
    std::string className;
};

namespace
{
// The sockets in the class's service folder, in name order; none when there is no folder.
std::vector<std::string> servicePathsOf(const std::string& className)
{
    const auto folder = DriverWire::classFolder(className);
    std::vector<std::string> paths;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return paths;

    while (const dirent* entry = readdir(directory))
    {
        const auto path = folder + "/" + entry->d_name;
        struct stat status = {};
        // lstat does not follow symbolic links, so a link to a socket is skipped, as are the
        // entries "." and "..".
        if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
            paths.push_back(path);
    }
    closedir(directory);
    // readdir promises no order. The comparison is by bytes, so "10" comes before "9".
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A connect to a service whose accept queue is full waits for room, as long as the
// socket's send time-out allows; the time-out is what is left of the deadline.
bool connectBefore(int fd, const sockaddr_un& address, DriverWire::Clock::time_point deadline)
{
    for (;;)
    {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - DriverWire::Clock::now()).count();
        // Must come before the option is set: a zero timeval means no time-out at all, and connect
        // could then wait forever.
        if (left <= 0)
            return false;
        // 300 ms left gives 0 seconds and 300000 microseconds.
        const timeval limit = { static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000) };
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
            return false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Returns a descriptor the caller owns, or -1 on any failure.
int connectTo(const std::string& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The equal case is refused to leave room for the terminating zero: with the 108 bytes Linux
    // gives sun_path, the longest path is 107 characters.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!connectBefore(fd, address, DriverWire::Clock::now() + DriverWire::exchangeDeadline))
    {
        close(fd);
        return -1;
    }
    return fd;
}

// A null pointer is accepted only with a count of 0.
bool argumentsFit(uint32_t count, const void* values, size_t limit)
{
    return count <= limit && (count == 0 || values != nullptr);
}
} // namespace

mach_port_t mach_task_self(void)
{
    return static_cast<mach_port_t>(getpid());
}

kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort)
{
    if (masterPort == nullptr)
        return kIOReturnBadArgument;
    *masterPort = IOObjectTable::masterPort;
    return KERN_SUCCESS;
}

CFMutableDictionaryRef IOServiceMatching(const char* name)
{
    if (name == nullptr)
        return nullptr;
    return new IOMatchingDictionary { name };
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing)
{
    // Takes ownership before the checks, so the dictionary is freed even when existing is null.
    const std::unique_ptr<const IOMatchingDictionary> consumed(matching);
    if (consumed == nullptr || existing == nullptr)
        return kIOReturnBadArgument;
    *existing = IOObjectTable::instance().addIterator(servicePathsOf(consumed->className));
    return KERN_SUCCESS;
}

// Each service returned is an object of its own, to be released separately from the iterator. An
// unknown iterator also gives 0.
io_object_t IOIteratorNext(io_iterator_t iterator)
{
    return IOObjectTable::instance().nextService(iterator);
}

// Covers iterators and services only; a connection name is refused here and needs IOServiceClose.
kern_return_t IOObjectRelease(io_object_t object)
{
    return IOObjectTable::instance().release(object) ? KERN_SUCCESS : kIOReturnBadArgument;
}

// The path is copied out of the table first, so a slow connect does not hold the table's lock. The
// task and type are ignored. Every connect failure, a time-out included, gives kIOReturnNoDevice.
kern_return_t IOServiceOpen(io_service_t service, task_port_t, uint32_t, io_connect_t* connect)
{
    auto& table = IOObjectTable::instance();
    std::string path;
    if (connect == nullptr || !table.servicePath(service, path))
        return kIOReturnBadArgument;

    const int fd = connectTo(path);
    if (fd < 0)
        return kIOReturnNoDevice;
    *connect = table.addConnection(std::make_unique<UserClientConnection>(fd));
    return KERN_SUCCESS;
}

kern_return_t IOServiceClose(io_connect_t connect)
{
    return IOObjectTable::instance().closeConnection(connect) ? KERN_SUCCESS : kIOReturnBadArgument;
}

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector,
                                  const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt,
                                  void* outputStruct, size_t* outputStructCnt)
{
    // A null count pointer means no room, so the driver may then deliver nothing of that kind.
    const uint32_t scalarRoom = outputCnt != nullptr ? *outputCnt : 0;
    const size_t structRoom = outputStructCnt != nullptr ? *outputStructCnt : 0;
    if (!argumentsFit(inputCnt, input, DriverWire::maxScalars)
        || inputStructCnt > DriverWire::maxStructBytes || (inputStructCnt != 0 && inputStruct == nullptr)
        || !argumentsFit(scalarRoom, output, DriverWire::maxScalars)
        || structRoom > DriverWire::maxStructBytes || (structRoom != 0 && outputStruct == nullptr))
        return kIOReturnBadArgument;

    // The shared pointer keeps the connection alive through the call, even if another thread
    // closes its name meanwhile.
    const auto userClient = IOObjectTable::instance().connection(connection);
    if (userClient == nullptr)
        return kIOReturnNotOpen;

    DriverWire::Request request;
    request.selector = selector;
    request.scalarInputs.assign(input, input + inputCnt);
    const auto* structBytes = static_cast<const uint8_t*>(inputStruct);
    request.structInput.assign(structBytes, structBytes + inputStructCnt);
    request.scalarOutputsWanted = scalarRoom;
    // Loses nothing, since the room was checked to be at most 4096.
    request.structOutputWanted = static_cast<uint32_t>(structRoom);

    DriverWire::Reply reply;
    // A failed exchange is reported first; the driver's own result means something only once a
    // reply has been read.
    if (const auto exchanged = userClient->call(request, reply); exchanged != KERN_SUCCESS)
        return exchanged;
    if (reply.result != KERN_SUCCESS)
        return reply.result;
    // receive enforces only the wire limits, not the room asked for. With room for 2 scalars, a
    // reply with 3 passes there and is refused here.
    if (reply.scalarOutputs.size() > scalarRoom || reply.structOutput.size() > structRoom)
        return kIOReturnOverrun;

    // A null output implies room 0, and so an empty reply vector and a copy that writes nothing.
    // With room for 4 and 2 delivered, the count becomes 2 and the other slots keep their values.
    std::copy(reply.scalarOutputs.begin(), reply.scalarOutputs.end(), output);
    if (outputCnt != nullptr)
        *outputCnt = static_cast<uint32_t>(reply.scalarOutputs.size());
    std::copy(reply.structOutput.begin(), reply.structOutput.end(), static_cast<uint8_t*>(outputStruct));
    if (outputStructCnt != nullptr)
        *outputStructCnt = reply.structOutput.size();
    return KERN_SUCCESS;
}

// Passes no structure room, so a reply with structure bytes fails with kIOReturnOverrun.
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector,
                                        const uint64_t* input, uint32_t inputCnt,
                                        uint64_t* output, uint32_t* outputCnt)
{
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0,
                               output, outputCnt, nullptr, nullptr);
}

// Passes no scalar room, so a reply with scalars fails with kIOReturnOverrun.
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector,
                                        const void* inputStruct, size_t inputStructCnt,
                                        void* outputStruct, size_t* outputStructCnt)
{
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt,
                               nullptr, nullptr, outputStruct, outputStructCnt);
}
