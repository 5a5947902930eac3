#pragma once

#include "platform/IOKit/UserClientConnection.h"

#include <IOKit/IOKitLib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The names of the IOKit objects the process holds (iterators, services, user-client
// connections), each a non-zero number. Used from several threads at once.
class IOObjectTable
{
public:
    static IOObjectTable& instance();

    // The one master port; it names no object of the table.
    static constexpr mach_port_t masterPort = 1;

    io_iterator_t addIterator(std::vector<std::string> servicePaths);
    // A new service object for the iterator's next path; 0 when none is left.
    io_service_t nextService(io_iterator_t iterator);
    bool servicePath(io_service_t service, std::string& path) const;
    io_connect_t addConnection(std::unique_ptr<UserClientConnection> connection);
    // Shared, so that a close on one thread cannot pull the socket from under a call.
    std::shared_ptr<UserClientConnection> connection(io_connect_t connect) const;

    // Iterators and services.
    bool release(io_object_t object);
    bool closeConnection(io_connect_t connect);

private:
    struct Iterator
    {
        std::vector<std::string> paths;
        size_t next = 0;
    };

    io_object_t newName();

    mutable std::mutex lock;
    io_object_t lastName = 0;
    std::map<io_object_t, Iterator> iterators;
    std::map<io_object_t, std::string> services;
    std::map<io_object_t, std::shared_ptr<UserClientConnection>> connections;
};
