#pragma once

#include "alsaseq/EventQueue.h"
#include "alsaseq/SeqInfo.h"
#include "alsaseq/StoredEvent.h"
#include "alsaseq/VirtualDevice.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the kernel keeps for the sequencer of a process: the clients and their ports, the
// subscriptions between ports, each application client's events waiting to be read, and
// the virtual devices that stand in for sound cards. Every call takes the one lock, since
// JUCE's MIDI input thread, its message thread and the control link all call in. Results
// are the kernel's: >= 0 on success, a negative errno value on failure.
class Sequencer
{
public:
    using DeviceOutput = std::function<void(const std::string& device, const std::vector<unsigned char>& bytes)>;

    // Never destroyed, since threads still running at exit may call in.
    static Sequencer& instance();

    // Application clients, one per open handle.
    int openClient(int streams);
    void closeClient(int client);
    int inputDescriptor(int client);

    int systemInfo(snd_seq_system_info_t& info);
    int clientInfo(int client, snd_seq_client_info_t& info);
    int setClientInfo(int client, const snd_seq_client_info_t& info);
    int nextClient(snd_seq_client_info_t& info);

    int createPort(int client, snd_seq_port_info_t& info);
    int deletePort(int client, int port);
    int portInfo(int client, int port, snd_seq_port_info_t& info);
    int setPortInfo(int client, int port, const snd_seq_port_info_t& info);
    int nextPort(snd_seq_port_info_t& info);

    int subscribe(int requester, const snd_seq_port_subscribe_t& subscription);
    int unsubscribe(int requester, const snd_seq_port_subscribe_t& subscription);
    int findSubscription(snd_seq_port_subscribe_t& subscription);

    // Delivers a direct event from the client at once; there are no queues. Returns the
    // event's length, as a write to the kernel does.
    int send(int client, const snd_seq_event_t& event);
    // The number of events still waiting after the one taken, or -EAGAIN when none waits
    // and the caller does not wait.
    int receive(int client, bool wait, StoredEvent& event);
    int pendingInput(int client);
    // True when no application client has an event waiting and each has asked whether more
    // wait since it last took one, as a reader does once it is done with what it took.
    bool inputTaken();
    int dropInput(int client);

    // Virtual devices: each is a client of its own with one port, both named after it.
    int plugDevice(const std::string& name, VirtualDevice::Kind kind);
    int unplugDevice(const std::string& name);
    void unplugAllDevices();
    int feedDevice(const std::string& name, const std::vector<unsigned char>& bytes);
    // The subscriptions the device's port takes part in.
    int connectionsOf(const std::string& name);
    // Receives what was sent to a device; called with the lock held.
    void setDeviceOutput(DeviceOutput output);

private:
    struct Client
    {
        snd_seq_client_info_t info {};
        int streams = 0;
        std::map<int, snd_seq_port_info_t> ports;
        std::unique_ptr<EventQueue> input;     // application clients
        bool askedSinceTaken = true;
        std::unique_ptr<VirtualDevice> device; // device clients
    };

    Sequencer();

    Client* findClient(int client);
    snd_seq_port_info_t* findPort(const snd_seq_addr_t& address);
    Client* findDevice(const std::string& name);
    int freeClientNumber(int first, int end) const;
    int addPort(Client& client, snd_seq_port_info_t info, int number);
    void fillPortInfo(const snd_seq_port_info_t& port, snd_seq_port_info_t& info) const;
    void fillClientInfo(const Client& client, snd_seq_client_info_t& info) const;
    void removePort(Client& client, int port);
    void removeClient(int client);
    int checkSubscription(int requester, const snd_seq_port_subscribe_t& subscription);
    void deliver(StoredEvent& event);
    void deliverTo(const snd_seq_addr_t& address, StoredEvent& event);

    std::mutex lock;
    std::condition_variable inputArrived;
    std::map<int, Client> clients;
    std::vector<snd_seq_port_subscribe_t> subscriptions;
    DeviceOutput deviceOutput;
};
