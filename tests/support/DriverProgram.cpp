/*
 * Runs the simulated driver as a child and talks to it in text: commands go to its standard input,
 * and its record of calls is read back from its output file. Each look reads the whole file again.
 */
#include "support/DriverProgram.h"

#include "simdriver/HexText.h"
#include "support/Eventually.h"

#include <csignal>
#include <sstream>

namespace
{
std::vector<std::string> commandLine(const std::vector<std::string>& adapterArguments)
{
    std::vector<std::string> arguments { ZORV_SIMDRIVER_PATH };
    arguments.insert(arguments.end(), adapterArguments.begin(), adapterArguments.end());
    return arguments;
}
} // namespace

// output is declared before process, so the folder exists when the child starts and is removed
// only after process is destroyed.
DriverProgram::DriverProgram(const std::vector<std::string>& adapterArguments)
    : process(ChildProcess::Options { commandLine(adapterArguments), {}, {}, output.child("driver-output"), true })
{
}

bool DriverProgram::waitForOutput(const std::string& text, int timeoutMs) const
{
    return eventually([&] { return TempFolder::readFile(output.child("driver-output")).find(text) != std::string::npos; },
                      timeoutMs, 5);
}

std::vector<uint8_t> DriverProgram::written(size_t adapter) const
{
    std::vector<uint8_t> bytes;
    std::istringstream lines(TempFolder::readFile(output.child("driver-output")));
    // The trailing blank keeps adapter 1 from matching "write 10 ".
    const std::string prefix = "write " + std::to_string(adapter) + " ";
    // a line still being written has no line end yet and waits for the next look
    for (std::string line; std::getline(lines, line) && !lines.eof();)
        if (line.compare(0, prefix.size(), prefix) == 0)
            parseHex(line.substr(prefix.size()), bytes);
    return bytes;
}

// True means the command went into the pipe, not that the driver has handled it.
bool DriverProgram::feed(size_t adapter, const std::vector<uint8_t>& bytes) const
{
    return process.writeInput("feed " + std::to_string(adapter) + " " + hexOf(bytes) + "\n");
}

// SIGSTOP cannot be caught or ignored; the SIGKILL in ChildProcess's destructor still ends a
// stopped child.
void DriverProgram::stall() const
{
    process.signal(SIGSTOP);
}
