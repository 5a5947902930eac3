/*
 * Keeps a table of numbered clients with their ports and a list of subscriptions between ports,
 * and moves MIDI events along them. An event enters through send, from an application, or
 * feedDevice, from a test; deliver finds its destinations, and deliverTo queues a copy for an
 * application or turns it into bytes for the device output callback. One non-recursive mutex
 * guards this state: the operations take it on entry, and the helpers from findClient down rely on
 * their caller holding it. Readers blocked in receive sleep on inputArrived, which deliverTo and
 * closeClient signal.
 */
#include "alsaseq/Sequencer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{
// The kernel's limits and number ranges: cards' clients from 16, applications' from 128.
constexpr int maxClients = 192;
// Also bounds the port numbers: addPort accepts 0 to 253, so 255, the byte form of -1, never names
// a port.
constexpr int maxPorts = 254;
// Only reported by systemInfo; send accepts direct events alone, and the number of queues in use
// is given as 0.
constexpr int maxQueues = 32;
constexpr int maxChannels = 256;
// Devices get 16 to 127, which leaves room for 112 of them; applications get 128 to 191, which
// makes 64.
constexpr int firstDeviceClient = 16;
constexpr int firstApplicationClient = 128;

using Lock = std::unique_lock<std::mutex>;

bool operator==(const snd_seq_addr_t& a, const snd_seq_addr_t& b)
{
    return a.client == b.client && a.port == b.port;
}

// Compares the two addresses and nothing else; queue and flags do not make a subscription a
// different one.
bool sameRoute(const snd_seq_port_subscribe_t& a, const snd_seq_port_subscribe_t& b)
{
    return a.sender == b.sender && a.dest == b.dest;
}

// Client and port must match at the same end: a subscription from 16:0 to 128:1 involves 16:0 and
// 128:1, but not 16:1.
bool involves(const snd_seq_port_subscribe_t& subscription, int client, int port)
{
    const auto matches = [&](const snd_seq_addr_t& address) { return address.client == client && address.port == port; };
    return matches(subscription.sender) || matches(subscription.dest);
}

snd_seq_addr_t address(int client, int port)
{
    return snd_seq_addr_t { static_cast<unsigned char>(client), static_cast<unsigned char>(port) };
}

void copyName(char (&into)[64], const std::string& name)
{
    std::snprintf(into, sizeof into, "%s", name.c_str());
}

// The address stays zero here; addPort fills it in once the number is known.
snd_seq_port_info_t makePort(const std::string& name, unsigned int capability, unsigned int type)
{
    snd_seq_port_info_t port {};
    copyName(port.name, name);
    port.capability = capability;
    port.type = type;
    port.midiChannels = 16;
    return port;
}

// Every wanted bit must be present: a port with only CAP_READ fails a test for CAP_READ and
// CAP_SUBS_READ together.
bool allows(const snd_seq_port_info_t& port, unsigned int wanted)
{
    return (port.capability & wanted) == wanted;
}
} // namespace

Sequencer& Sequencer::instance()
{
    // Created on first use and never deleted, so calls made while the process exits still find it.
    static auto* sequencer = new Sequencer;
    return *sequencer;
}

// The system client is always there, with its timer and announcement ports.
Sequencer::Sequencer()
{
    // The client's number must be in place before addPort runs, because addPort builds the port's
    // address from it. The same holds for plugDevice.
    auto& system = clients[SND_SEQ_CLIENT_SYSTEM];
    system.info.client = SND_SEQ_CLIENT_SYSTEM;
    system.info.type = SND_SEQ_KERNEL_CLIENT;
    copyName(system.info.name, "System");
    system.info.card = -1;
    system.info.pid = -1;
    constexpr unsigned int readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned int writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    addPort(system, makePort("Timer", readable | writable, 0), SND_SEQ_PORT_SYSTEM_TIMER);
    addPort(system, makePort("Announce", readable, 0), SND_SEQ_PORT_SYSTEM_ANNOUNCE);
}

int Sequencer::openClient(int streams)
{
    const Lock guard(lock);
    const int number = freeClientNumber(firstApplicationClient, maxClients);
    if (number < 0)
        return -ENOMEM;

    // The queue is made before the table entry, so a failure here leaves no half-built client
    // behind.
    auto input = std::make_unique<EventQueue>();
    if (input->descriptor() < 0)
        return -ENOMEM;

    auto& client = clients[number];
    client.info.client = number;
    client.info.type = SND_SEQ_USER_CLIENT;
    copyName(client.info.name, "Client-" + std::to_string(number));
    client.info.card = -1;
    client.info.pid = getpid();
    client.streams = streams;
    client.input = std::move(input);
    return number;
}

void Sequencer::closeClient(int client)
{
    const Lock guard(lock);
    removeClient(client);
    // Wakes readers blocked in receive; they find their client gone and return -ENXIO instead of
    // sleeping on.
    inputArrived.notify_all();
}

int Sequencer::inputDescriptor(int client)
{
    const Lock guard(lock);
    const auto* found = findClient(client);
    return found != nullptr && found->input != nullptr ? found->input->descriptor() : -EBADF;
}

int Sequencer::systemInfo(snd_seq_system_info_t& info)
{
    const Lock guard(lock);
    // The client count includes the system client: with one device and one open application it is
    // 3.
    info = snd_seq_system_info_t { maxQueues, maxClients, maxPorts, maxChannels, static_cast<int>(clients.size()), 0 };
    return 0;
}

int Sequencer::clientInfo(int client, snd_seq_client_info_t& info)
{
    const Lock guard(lock);
    const auto* found = findClient(client);
    if (found == nullptr)
        return -ENOENT;
    fillClientInfo(*found, info);
    return 0;
}

// A client sets only its name and flags; the rest is the sequencer's.
int Sequencer::setClientInfo(int client, const snd_seq_client_info_t& info)
{
    const Lock guard(lock);
    auto* found = findClient(client);
    if (found == nullptr)
        return -ENOENT;
    if (info.client != client)
        return -EPERM;
    // The caller's array may lack a terminating null, so strnlen stops the read at its end.
    copyName(found->info.name, std::string(info.name, strnlen(info.name, sizeof info.name)));
    found->info.broadcastFilter = info.broadcastFilter;
    found->info.errorBounce = info.errorBounce;
    return 0;
}

int Sequencer::nextClient(snd_seq_client_info_t& info)
{
    const Lock guard(lock);
    // info is both cursor and result. The table is ordered by number, so with clients 0, 16 and
    // 128, starting from -1 gives those three in turn and then -ENOENT. Numbers below -1 count as
    // -1.
    const auto next = clients.upper_bound(std::max(info.client, -1));
    if (next == clients.end())
        return -ENOENT;
    fillClientInfo(next->second, info);
    return 0;
}

int Sequencer::createPort(int client, snd_seq_port_info_t& info)
{
    const Lock guard(lock);
    auto* found = findClient(client);
    if (found == nullptr)
        return -ENXIO;
    // Without portSpecified, -1 asks addPort for the lowest free number. The caller's info is then
    // overwritten with the stored port, which is how it learns the number.
    const int number = addPort(*found, info, info.portSpecified != 0 ? info.addr.port : -1);
    if (number < 0)
        return number;
    fillPortInfo(found->ports[number], info);
    return 0;
}

int Sequencer::deletePort(int client, int port)
{
    const Lock guard(lock);
    auto* found = findClient(client);
    if (found == nullptr || found->ports.count(port) == 0)
        return -ENOENT;
    removePort(*found, port);
    return 0;
}

int Sequencer::portInfo(int client, int port, snd_seq_port_info_t& info)
{
    const Lock guard(lock);
    if (findClient(client) == nullptr)
        return -ENXIO;
    const auto* found = findPort(address(client, port));
    if (found == nullptr)
        return -ENOENT;
    fillPortInfo(*found, info);
    return 0;
}

// Only the owner changes a port, and not its address.
int Sequencer::setPortInfo(int client, int port, const snd_seq_port_info_t& info)
{
    const Lock guard(lock);
    if (findClient(client) == nullptr)
        return -ENXIO;
    auto* found = findPort(address(client, port));
    if (found == nullptr)
        return -ENOENT;
    // The assignment replaces the whole record, address included, so the address is put back;
    // otherwise the record would disagree with its key in the port table and subscriptions would
    // no longer match it.
    const auto kept = found->addr;
    *found = info;
    found->addr = kept;
    return 0;
}

int Sequencer::nextPort(snd_seq_port_info_t& info)
{
    const Lock guard(lock);
    auto* found = findClient(info.addr.client);
    if (found == nullptr)
        return -ENXIO;
    // The port number is a byte, so a search from port -1 (255) starts again at 0.
    const int from = (info.addr.port + 1) & 0xff;
    // Stays within one client and never moves on to the next. With ports 0 and 1, a cursor of 255
    // finds 0, then 1, and then the search from 2 ends with -ENOENT.
    const auto next = found->ports.lower_bound(from);
    if (next == found->ports.end())
        return -ENOENT;
    fillPortInfo(next->second, info);
    return 0;
}

int Sequencer::subscribe(int requester, const snd_seq_port_subscribe_t& subscription)
{
    const Lock guard(lock);
    if (const int refused = checkSubscription(requester, subscription); refused < 0)
        return refused;
    // A route can be in the list only once, so the erase in unsubscribe removes it completely and
    // deliver sends one copy along it.
    const auto existing = std::find_if(subscriptions.begin(), subscriptions.end(),
                                       [&](const auto& s) { return sameRoute(s, subscription); });
    if (existing != subscriptions.end())
        return -EBUSY;
    subscriptions.push_back(subscription);
    return 0;
}

int Sequencer::unsubscribe(int requester, const snd_seq_port_subscribe_t& subscription)
{
    const Lock guard(lock);
    if (const int refused = checkSubscription(requester, subscription); refused < 0)
        return refused;
    const auto existing = std::find_if(subscriptions.begin(), subscriptions.end(),
                                       [&](const auto& s) { return sameRoute(s, subscription); });
    if (existing == subscriptions.end())
        return -ENOENT;
    subscriptions.erase(existing);
    return 0;
}

int Sequencer::findSubscription(snd_seq_port_subscribe_t& subscription)
{
    const Lock guard(lock);
    const auto existing = std::find_if(subscriptions.begin(), subscriptions.end(),
                                       [&](const auto& s) { return sameRoute(s, subscription); });
    if (existing == subscriptions.end())
        return -ENOENT;
    // The caller supplies just the two addresses; the rest is overwritten with what was stored
    // when the subscription was made.
    subscription = *existing;
    return 0;
}

int Sequencer::send(int client, const snd_seq_event_t& event)
{
    const Lock guard(lock);
    const auto* found = findClient(client);
    if (found == nullptr || (found->streams & SND_SEQ_OPEN_OUTPUT) == 0)
        return -ENXIO;
    if (event.queue != SND_SEQ_QUEUE_DIRECT)
        return -EINVAL;

    StoredEvent copy(event);
    // The client part of the source is always the real sender, whatever the event says; the port
    // is left as the caller set it. The stamp goes on a copy, so the caller's event is unchanged.
    copy.header().source.client = static_cast<unsigned char>(client);
    deliver(copy);
    return static_cast<int>(copy.length());
}

int Sequencer::receive(int client, bool wait, StoredEvent& event)
{
    Lock guard(lock);
    // Looks the client up afresh on each call, because waiting releases the mutex and the client
    // may be closed meanwhile; a pointer kept across the wait could dangle.
    const auto waiting = [&]() -> EventQueue* {
        auto* found = findClient(client);
        return found != nullptr && (found->streams & SND_SEQ_OPEN_INPUT) != 0 ? found->input.get() : nullptr;
    };
    if (waiting() == nullptr)
        return -ENXIO;
    if (wait)
        inputArrived.wait(guard, [&] { return waiting() == nullptr || waiting()->size() > 0; });

    auto* queue = waiting();
    if (queue == nullptr)
        return -ENXIO;
    // The queue can be empty here only when the caller chose not to wait. With three events
    // queued, the first call hands one out and returns 2.
    if (!queue->pop(event))
        return -EAGAIN;
    findClient(client)->askedSinceTaken = false;
    return static_cast<int>(queue->size());
}

int Sequencer::pendingInput(int client)
{
    const Lock guard(lock);
    auto* found = findClient(client);
    if (found == nullptr || found->input == nullptr)
        return -ENXIO;
    // Together with the reset in receive, this shows that the application came back to ask for
    // more after taking its last event, which inputTaken uses as the sign that it is done with it.
    found->askedSinceTaken = true;
    return static_cast<int>(found->input->size());
}

bool Sequencer::inputTaken()
{
    const Lock guard(lock);
    // An empty queue alone is not enough: the last event may have been handed out and still be in
    // use. Clients without an input queue, such as devices and the system client, do not count.
    return std::all_of(clients.begin(), clients.end(), [](const auto& entry) {
        const auto& client = entry.second;
        return client.input == nullptr || (client.input->size() == 0 && client.askedSinceTaken);
    });
}

int Sequencer::dropInput(int client)
{
    const Lock guard(lock);
    auto* found = findClient(client);
    if (found == nullptr || found->input == nullptr)
        return -ENXIO;
    found->input->clear();
    return 0;
}

int Sequencer::plugDevice(const std::string& name, VirtualDevice::Kind kind)
{
    const Lock guard(lock);
    // Names are the keys by which tests address devices, so two plugged devices may not share one.
    if (findDevice(name) != nullptr)
        return -EEXIST;
    const int number = freeClientNumber(firstDeviceClient, firstApplicationClient);
    if (number < 0)
        return -ENOSPC;

    auto& client = clients[number];
    client.info.client = number;
    client.info.type = SND_SEQ_KERNEL_CLIENT;
    copyName(client.info.name, name);
    client.info.card = -1;
    client.info.pid = -1;
    client.device = std::make_unique<VirtualDevice>(name, kind);
    // A device has exactly one port, number 0; feedDevice and connectionsOf depend on that.
    addPort(client, makePort(name, client.device->capability(), VirtualDevice::portType()), 0);
    return 0;
}

int Sequencer::unplugDevice(const std::string& name)
{
    const Lock guard(lock);
    const auto* device = findDevice(name);
    if (device == nullptr)
        return -ENOENT;
    removeClient(device->info.client);
    return 0;
}

void Sequencer::unplugAllDevices()
{
    const Lock guard(lock);
    // The numbers are gathered first because removeClient erases from the table, which would
    // invalidate the iterator of a loop still running over it.
    std::vector<int> devices;
    for (const auto& [number, client] : clients)
        if (client.device != nullptr)
            devices.push_back(number);
    for (const int number : devices)
        removeClient(number);
}

// The device sends what the bytes complete to its subscribers, as a card's bridge does.
int Sequencer::feedDevice(const std::string& name, const std::vector<unsigned char>& bytes)
{
    const Lock guard(lock);
    auto* device = findDevice(name);
    if (device == nullptr)
        return -ENOENT;
    if (!device->device->sends())
        return -EPERM;
    for (auto& event : device->device->encode(bytes))
    {
        auto& header = event.header();
        // The device's own port becomes the source and the subscribers the destination, so deliver
        // follows the subscriptions. With no subscribers the events are dropped and the result is
        // still 0.
        header.source = address(device->info.client, 0);
        snd_seq_ev_set_subs(&header);
        snd_seq_ev_set_direct(&header);
        deliver(event);
    }
    return 0;
}

int Sequencer::connectionsOf(const std::string& name)
{
    const Lock guard(lock);
    const auto* device = findDevice(name);
    if (device == nullptr)
        return -ENOENT;
    // Counts both directions: an application that reads from the device and also writes to it
    // makes 2.
    return static_cast<int>(std::count_if(subscriptions.begin(), subscriptions.end(),
                                          [&](const auto& s) { return involves(s, device->info.client, 0); }));
}

void Sequencer::setDeviceOutput(DeviceOutput output)
{
    const Lock guard(lock);
    // deliverTo calls the function with the mutex held, so once this returns the old one is no
    // longer running. An empty function turns device output off.
    deviceOutput = std::move(output);
}

Sequencer::Client* Sequencer::findClient(int client)
{
    const auto found = clients.find(client);
    return found != clients.end() ? &found->second : nullptr;
}

snd_seq_port_info_t* Sequencer::findPort(const snd_seq_addr_t& where)
{
    auto* client = findClient(where.client);
    if (client == nullptr)
        return nullptr;
    const auto found = client->ports.find(where.port);
    return found != client->ports.end() ? &found->second : nullptr;
}

Sequencer::Client* Sequencer::findDevice(const std::string& name)
{
    for (auto& [number, client] : clients)
        if (client.device != nullptr && client.device->name() == name)
            return &client;
    return nullptr;
}

// The lowest number not in use, as the kernel hands them out.
int Sequencer::freeClientNumber(int first, int end) const
{
    for (int number = first; number < end; ++number)
        if (clients.count(number) == 0)
            return number;
    return -1;
}

// number < 0: the lowest free port number.
int Sequencer::addPort(Client& client, snd_seq_port_info_t info, int number)
{
    // With fewer than 254 ports, all numbered below 254, the search further down must find a free
    // number in range. Given ports 0 and 2, it picks 1.
    if (static_cast<int>(client.ports.size()) >= maxPorts)
        return -ENOMEM;
    if (number >= maxPorts)
        return -EINVAL;
    if (number >= 0 && client.ports.count(number) != 0)
        return -EBUSY;
    if (number < 0)
        for (number = 0; client.ports.count(number) != 0; ++number)
        {
        }

    info.addr = address(client.info.client, number);
    // Use counts are not kept in the stored port; fillPortInfo works them out from the
    // subscription list for each query, so they cannot drift from it.
    info.readUse = 0;
    info.writeUse = 0;
    client.ports[number] = info;
    return number;
}

void Sequencer::fillPortInfo(const snd_seq_port_info_t& port, snd_seq_port_info_t& info) const
{
    info = port;
    info.readUse = static_cast<int>(std::count_if(subscriptions.begin(), subscriptions.end(),
                                                  [&](const auto& s) { return s.sender == port.addr; }));
    info.writeUse = static_cast<int>(std::count_if(subscriptions.begin(), subscriptions.end(),
                                                   [&](const auto& s) { return s.dest == port.addr; }));
}

void Sequencer::fillClientInfo(const Client& client, snd_seq_client_info_t& info) const
{
    info = client.info;
    info.numPorts = static_cast<int>(client.ports.size());
}

// A port takes its subscriptions with it.
void Sequencer::removePort(Client& client, int port)
{
    const int number = client.info.client;
    subscriptions.erase(std::remove_if(subscriptions.begin(), subscriptions.end(),
                                       [&](const auto& s) { return involves(s, number, port); }),
                        subscriptions.end());
    client.ports.erase(port);
}

void Sequencer::removeClient(int client)
{
    auto* found = findClient(client);
    if (found == nullptr || client == SND_SEQ_CLIENT_SYSTEM)
        return;
    // Ports go one at a time through removePort so that their subscriptions go too; erasing the
    // client directly would leave routes to a number that a later client may be given.
    while (!found->ports.empty())
        removePort(*found, found->ports.begin()->first);
    clients.erase(client);
}

// Either end may subscribe without asking its own port; anyone else needs the port's
// permission to subscribe to it.
int Sequencer::checkSubscription(int requester, const snd_seq_port_subscribe_t& subscription)
{
    // Used for unsubscribing as well, so the same rights apply to both. When application 128
    // connects 16:0 to its own 128:0, only 16:0 is checked, for READ and SUBS_READ. A third client
    // needs permission from both ports and is refused if either has NO_EXPORT.
    const auto* sender = findPort(subscription.sender);
    const auto* dest = findPort(subscription.dest);
    if (sender == nullptr || dest == nullptr)
        return -EINVAL;
    const bool bySender = requester == subscription.sender.client;
    const bool byDest = requester == subscription.dest.client;
    if (!bySender && !byDest
        && ((sender->capability & SND_SEQ_PORT_CAP_NO_EXPORT) != 0 || (dest->capability & SND_SEQ_PORT_CAP_NO_EXPORT) != 0))
        return -EPERM;
    if (!bySender && !allows(*sender, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ))
        return -EPERM;
    if (!byDest && !allows(*dest, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE))
        return -EPERM;
    return 0;
}

// Like the kernel, an event that cannot be delivered is dropped without a word to its sender.
void Sequencer::deliver(StoredEvent& event)
{
    const auto& header = event.header();
    if (header.dest.client != SND_SEQ_ADDRESS_SUBSCRIBERS)
    {
        deliverTo(header.dest, event);
        return;
    }
    if (findPort(header.source) == nullptr)
        return;
    const auto source = header.source;
    // The source must match in client and port, and copies go out in the order the subscriptions
    // were made.
    std::vector<snd_seq_addr_t> destinations;
    for (const auto& subscription : subscriptions)
        if (subscription.sender == source)
            destinations.push_back(subscription.dest);
    for (const auto& destination : destinations)
        deliverTo(destination, event);
}

void Sequencer::deliverTo(const snd_seq_addr_t& destination, StoredEvent& event)
{
    auto* client = findClient(destination.client);
    if (client == nullptr || client->ports.count(destination.port) == 0)
        return;

    if (client->device != nullptr)
    {
        // The callback runs with the mutex held, so it must not call back into the Sequencer, or
        // it would deadlock. Events that decode to no bytes do not reach it.
        const auto bytes = client->device->decode(*event.get());
        if (!bytes.empty() && deviceOutput)
            deviceOutput(client->device->name(), bytes);
        return;
    }
    if (client->input == nullptr || (client->streams & SND_SEQ_OPEN_INPUT) == 0)
        return;

    // Each receiver gets its own copy, addressed to its actual port, so the event stays unchanged
    // for the remaining subscribers.
    StoredEvent copy(*event.get());
    copy.header().dest = destination;
    client->input->push(std::move(copy));
    // The condition is shared by all clients, so every blocked reader wakes and checks its own
    // queue; waking just one might pick the wrong reader.
    inputArrived.notify_all();
}
