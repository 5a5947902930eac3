#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The other end of the relay, as a test scripts it: it announces itself with a UDP
// datagram to port 5645 and accepts the relay's connection on its TCP port 5646.
// Binding the fixed port needs a network namespace of the test's own.
class ScriptedPeer
{
public:
    explicit ScriptedPeer(const std::string& address = "127.0.0.2", bool listen = true);
    ~ScriptedPeer();

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool listening() const { return listener >= 0; }
    const std::string& address() const { return ownAddress; }

    // Sends one datagram from this peer's address to the relay's discovery port.
    bool announce(const std::string& payload = "vroz", const std::string& to = "127.0.0.1") const;
    // Waits for the relay to connect; false when it did not within the limit.
    bool accept(int timeoutMs = 10000);
    // Announces itself again and again until the relay connects (it may not listen yet).
    bool announceUntilAccepted(int timeoutMs = 20000);
    bool connected() const { return connection >= 0; }

    bool send(const std::vector<uint8_t>& bytes) const;
    // Collects what the relay sent until count bytes arrived or the limit passed.
    std::vector<uint8_t> receive(size_t count, int timeoutMs = 10000);
    // True when the relay closed the connection within the limit (bytes before that are dropped).
    bool waitForClose(int timeoutMs = 10000);
    // Closes the connection in an orderly way, or with a reset.
    void close(bool reset = false);
    // Stops accepting connections on port 5646 (connects are then refused).
    void stopListening();
    // Fills the accept queue of port 5646, so that further connects get no answer at
    // all; false when it could not be filled.
    bool stopAnswering();

private:
    std::string ownAddress;
    int listener = -1;
    int connection = -1;
    int datagrams = -1;
    std::vector<int> queued;
};
