#pragma once

#include "support/TempFolder.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ControlMessage;

// A test's hold on the sequencer stand-in: plugs in and removes named virtual MIDI devices,
// feeds bytes into them and collects the bytes the application sends them. It serves a
// control socket; each process whose stand-in connects (in this process after
// useInThisProcess(), in a child started with childEnvironment()) first gets every device
// plugged so far, so devices may be plugged before the application starts and outlive it,
// like hardware. When this object goes, the devices go with it.
//
// A device is listed by JUCE under its name, in the order of the client numbers it gets:
// the lowest free one from 16, as a sound card would (a device plugged in after another
// was removed takes that one's place in the lists).
class SequencerControl
{
public:
    // As JUCE lists the device: an input sends to the application, an output receives from it.
    enum class Device : int32_t
    {
        input = 1,
        output = 2,
        both = 3
    };

    SequencerControl();
    ~SequencerControl();

    SequencerControl(const SequencerControl&) = delete;
    SequencerControl& operator=(const SequencerControl&) = delete;

    // Makes the stand-in linked into this process connect to this controller when it next
    // opens the sequencer (unless another controller still holds it).
    void useInThisProcess() const;
    // LD_PRELOAD and the control socket, for a child that is to use the stand-in.
    std::map<std::string, std::string> childEnvironment() const;

    // False when the name is taken or a connected stand-in refused the device.
    bool plug(const std::string& name, Device kind);
    // False when no such device was plugged.
    bool unplug(const std::string& name);
    // The device sends the bytes as it would from its cable; what nothing is connected to
    // hear is lost. False when no stand-in is connected or the device cannot send.
    bool feed(const std::string& name, const std::vector<unsigned char>& bytes);

    // Everything the applications sent to the device so far, in order.
    std::vector<unsigned char> bytesSentTo(const std::string& name) const;
    bool waitForBytesSentTo(const std::string& name, size_t count, int timeoutMs = 10000) const;
    // The subscriptions the device's port takes part in: one for each input or output the
    // applications have open on it.
    int connections(const std::string& name) const;
    bool waitForConnections(const std::string& name, int count, int timeoutMs = 10000) const;

private:
    struct Link;
    struct Request;

    void run();
    void acceptLink();
    bool readFrom(Link& link);
    void dropLink(const std::shared_ptr<Link>& link);
    // Called with the lock held, in the same hold as the change the request makes.
    Request startRequest() const;
    std::vector<int32_t> finishRequest(const Request& request, ControlMessage& command) const;

    TempFolder folder { "zorv-alsaseq" };
    std::string socketPath;
    int listener = -1;
    int wake = -1;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<std::pair<std::string, Device>> devices;       // in plugging order
    std::vector<std::shared_ptr<Link>> links;
    std::map<std::string, std::vector<unsigned char>> sent;
    mutable uint32_t nextRequest = 1;
    std::thread server;
};
