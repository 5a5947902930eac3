#pragma once

#include "platform/IOKit/DriverWire.h"

#include <IOKit/IOKitLib.h>

#include <mutex>

// One user-client connection: a connected socket to a driver service, on which each
// call is one request followed by its reply.
class UserClientConnection
{
public:
    explicit UserClientConnection(int connectedSocket);
    ~UserClientConnection();

    UserClientConnection(const UserClientConnection&) = delete;
    UserClientConnection& operator=(const UserClientConnection&) = delete;

    // KERN_SUCCESS when a well-formed reply came back within the exchange deadline (its
    // own result may still be a failure). After a failed or late exchange the stream may
    // be out of step, and a driver that stalled once may never answer again, so the
    // connection is shut down and every later call fails at once.
    kern_return_t call(const DriverWire::Request& request, DriverWire::Reply& reply);

private:
    std::mutex callLock;
    int fd;
    bool broken = false;
};
