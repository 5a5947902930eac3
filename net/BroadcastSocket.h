#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <chrono>

// The discovery listener: a non-blocking UDP socket bound to one port on every local
// IPv4 address, which records each datagram's sender and, when made, the machine's
// own address.
class BroadcastSocket
{
public:
    explicit BroadcastSocket(int port);
    ~BroadcastSocket();

    BroadcastSocket(const BroadcastSocket&) = delete;
    BroadcastSocket& operator=(const BroadcastSocket&) = delete;

    int waitUntilReady(bool forReading, int timeoutMs) const;
    int readfrom(void* buffer, int maxBytes);

    // 0 while the socket is bound to its port; otherwise the error number with which making
    // or binding it failed (another program may hold the port).
    int bindError() const { return socketError; }
    // After a failure, makes and binds the socket again; true once it is bound.
    bool retryBind();

    // The host name until a datagram with bytes arrives, then its sender's dotted address.
    juce::String hostName;
    // The last IPv4 address a look-up of the host name gave, dotted; empty when none.
    juce::String localAddress;
    // The sender's port of the last datagram with bytes; 0 before one.
    int portNumber = 0;
    // When the last datagram with bytes arrived, as the kernel stamped it; the clock's epoch
    // before one, or when the stamp is missing.
    std::chrono::system_clock::time_point arrivalTime;

private:
    int handle = -1;
    bool readyForUse = false;
    int listenPort = 0;
    int socketError = EBADF; // none made yet
};
