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

    if (DriverWire::sendAll(fd, DriverWire::encode(request)) && DriverWire::receive(fd, reply))
        return KERN_SUCCESS;

    broken = true;
    shutdown(fd, SHUT_RDWR);
    return kIOReturnIPCError;
}
