/*
 * Runs one exchange at a time on a socket it owns and refuses all calls after the first failed
 * one.
 */
#include "platform/IOKit/UserClientConnection.h"

#include <sys/socket.h>
#include <unistd.h>

UserClientConnection::UserClientConnection(int connectedSocket)
    : fd(connectedSocket)
{
}

UserClientConnection::~UserClientConnection()
{
    close(fd);
}

kern_return_t UserClientConnection::call(const DriverWire::Request& request, DriverWire::Reply& reply)
{
    const std::lock_guard<std::mutex> lock(callLock);
    if (broken)
        return kIOReturnNotOpen;

    // One deadline covers both directions, so time spent sending leaves less for the reply.
    const auto deadline = DriverWire::Clock::now() + DriverWire::exchangeDeadline;
    if (DriverWire::sendAll(fd, DriverWire::encode(request), deadline) && DriverWire::receive(fd, reply, deadline))
        return KERN_SUCCESS;

    broken = true;
    // The descriptor stays open until the destructor, so its number cannot be reused meanwhile.
    shutdown(fd, SHUT_RDWR);
    return kIOReturnIPCError;
}
