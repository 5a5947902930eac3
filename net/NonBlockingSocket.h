#pragma once

#include <functional>

#include <juce_core/juce_core.h>

// The TCP client socket of the relay connection: a connect with a time limit, then
// zero-wait polls, single reads and single writes that never block and never raise
// the broken-pipe signal. Failures are results (false or -1) with errno left as the
// failing call set it.
class NonBlockingSocket
{
public:
    NonBlockingSocket();
    ~NonBlockingSocket();

    NonBlockingSocket(const NonBlockingSocket&) = delete;
    NonBlockingSocket& operator=(const NonBlockingSocket&) = delete;

    // shouldAbort, when given, is asked about every 100 ms during the connect's wait;
    // true ends the attempt as a failure, so a stopping thread is not held for the whole limit.
    bool connect(const juce::String& host, int port, int timeoutMs,
                 const std::function<bool()>& shouldAbort = nullptr);
    int read(void* buffer, int maxBytes);
    int write(const void* buffer, int length);
    int waitUntilReady(bool forReading, int timeoutMs) const;
    void close();

private:
    juce::String hostName;
    int portNumber = 0;
    int handle = -1;
    bool connected = false;
    // The last error a wait took from the socket: the reason for the end, once the system
    // has ended the connection.
    mutable int takenError = 0;
};
