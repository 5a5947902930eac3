#pragma once

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <cstdint>
#include <string>
#include <vector>

// The simulated driver program, serving the adapters its arguments describe
// ("--adapter", "instance=2", "name=Desk", ...), for runs of the real program.
class DriverProgram
{
public:
    explicit DriverProgram(const std::vector<std::string>& adapterArguments);

    DriverProgram(const DriverProgram&) = delete;
    DriverProgram& operator=(const DriverProgram&) = delete;

    bool waitUntilReady() const { return waitForOutput("ready\n"); }
    // Waits until the driver has written the text to its output (its record of calls).
    bool waitForOutput(const std::string& text, int timeoutMs = 10000) const;
    // The data bytes of every MIDI write the adapter has taken so far, in order.
    std::vector<uint8_t> written(size_t adapter) const;
    // Gives the adapter bytes to deliver on its next reads.
    bool feed(size_t adapter, const std::vector<uint8_t>& bytes) const;
    // The driver stops answering: it neither accepts nor reads nor replies.
    void stall() const;

private:
    TempFolder output { "zorv-driver" };
    ChildProcess process;
};
