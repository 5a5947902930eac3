#pragma once

#include "alsaseq/ControlMessage.h"

#include <mutex>
#include <string>
#include <vector>

class Sequencer;

// The stand-in's end of the connection to a test's SequencerControl. When the process opens
// the sequencer while ZORV_ALSASEQ_CONTROL names a control socket and no test is linked yet,
// it connects, takes the devices plugged so far before the open returns, and then serves the
// test's commands from a thread of its own. Bytes that the application sends to a device go
// back to the test as they arrive. When the test lets go, its devices are unplugged, as if
// their cables were pulled.
class ControlLink
{
public:
    // Never destroyed, like the sequencer it serves.
    static ControlLink& instance();

    void connectIfWanted();

private:
    explicit ControlLink(Sequencer& sequencer);

    bool takeInitialDevices(int fd);
    void serve(int fd);
    ControlMessage apply(ControlMessage& command);
    bool reply(const ControlMessage& message);
    void sendBytes(const std::string& device, const std::vector<unsigned char>& bytes);
    void letGo();

    Sequencer& sequencer;
    std::mutex connecting; // held while a link is made or undone
    bool linked = false;
    std::mutex writing;
    int connection = -1; // guarded by writing
};
