/*
 * Hands out integer names for iterators, service paths and connections and looks them up again.
 * One mutex guards the three maps and the name counter; lookups return copies or shared pointers,
 * so nothing refers into a map once the lock is released.
 */
#include "platform/IOKit/IOObjectTable.h"

IOObjectTable& IOObjectTable::instance()
{
    static IOObjectTable table;
    return table;
}

// The caller must hold the lock. Names in use are skipped because the counter can wrap around, and
// 0 because it means no object.
io_object_t IOObjectTable::newName()
{
    do
        ++lastName;
    while (lastName == 0 || lastName == masterPort || iterators.count(lastName) != 0 || services.count(lastName) != 0
           || connections.count(lastName) != 0);
    return lastName;
}

io_iterator_t IOObjectTable::addIterator(std::vector<std::string> servicePaths)
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto name = newName();
    iterators[name].paths = std::move(servicePaths);
    return name;
}

io_service_t IOObjectTable::nextService(io_iterator_t iterator)
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = iterators.find(iterator);
    if (found == iterators.end() || found->second.next >= found->second.paths.size())
        return 0;

    const auto name = newName();
    // The path is copied, so the service stays usable after its iterator is released.
    services[name] = found->second.paths[found->second.next++];
    return name;
}

bool IOObjectTable::servicePath(io_service_t service, std::string& path) const
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = services.find(service);
    if (found == services.end())
        return false;
    path = found->second;
    return true;
}

io_connect_t IOObjectTable::addConnection(std::unique_ptr<UserClientConnection> connection)
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto name = newName();
    connections[name] = std::move(connection);
    return name;
}

std::shared_ptr<UserClientConnection> IOObjectTable::connection(io_connect_t connect) const
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = connections.find(connect);
    return found == connections.end() ? nullptr : found->second;
}

bool IOObjectTable::release(io_object_t object)
{
    const std::lock_guard<std::mutex> guard(lock);
    // A name is in one map at most, so the sum is 0 or 1.
    return iterators.erase(object) + services.erase(object) != 0;
}

bool IOObjectTable::closeConnection(io_connect_t connect)
{
    // Declared outside the inner block so that it outlives the guard.
    std::shared_ptr<UserClientConnection> closing;
    {
        const std::lock_guard<std::mutex> guard(lock);
        const auto found = connections.find(connect);
        if (found == connections.end())
            return false;
        closing = std::move(found->second);
        connections.erase(found);
    }
    return true; // the socket closes with the last call still using it, outside the lock
}
