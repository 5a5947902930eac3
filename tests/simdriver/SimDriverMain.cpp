// zorv-simdriver: serves simulated adapters to the real application until SIGTERM or
// SIGINT, then removes its sockets and exits with 0.
//
//   zorv-simdriver --adapter [key=value ...] [--adapter [key=value ...]] ...
//
// Each --adapter starts a new adapter; its keys, all optional:
//   class=NAME      driver class (default ZorvAudioDevice)
//   service=NAME    socket file name, which sets the service order (default adapterNN)
//   version=N       interface version (default 5)
//   instance=N      instance number (default: the adapter's index)
//   id=N            device identifier (default 0x0114)
//   name=TEXT       adapter name (default "Simulated adapter N")
//   location=TEXT   adapter location (default "Slot N")
//   midi=HEX        bytes for the first MIDI reads
//   delay=MS        how long every reply waits, in milliseconds (default 0)
// Numbers may be decimal or 0x-hexadecimal.
//
// Standard input takes one command a line:
//   feed INDEX HEX  queue bytes for the adapter's MIDI reads (e.g. "feed 0 90 3c 7f")
// Standard output gets "ready" once the sockets exist, then "write INDEX HEX" for every
// MIDI write received (e.g. "write 0 903c7f"), each line flushed.
//
// Example: zorv-simdriver --adapter name=Desk location="Slot 1" --adapter instance=3

#include "HexText.h"
#include "SimulatedDriver.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
std::mutex outputLock;

void printLine(const std::string& line)
{
    const std::lock_guard<std::mutex> guard(outputLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool parseNumber(const std::string& text, uint64_t& value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    try
    {
        size_t used = 0;
        value = std::stoull(text, &used, 0);
        return used == text.size();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

SimulatedDriver::Adapter defaultAdapter(size_t index)
{
    SimulatedDriver::Adapter adapter;
    adapter.instanceNumber = index;
    adapter.name = "Simulated adapter " + std::to_string(index);
    adapter.location = "Slot " + std::to_string(index);
    return adapter;
}

bool setKey(SimulatedDriver::Adapter& adapter, const std::string& key, const std::string& value)
{
    if (key == "class")
        adapter.driverClass = value;
    else if (key == "service")
        adapter.serviceName = value;
    else if (key == "name")
        adapter.name = value;
    else if (key == "location")
        adapter.location = value;
    else if (key == "version")
        return parseNumber(value, adapter.interfaceVersion);
    else if (key == "instance")
        return parseNumber(value, adapter.instanceNumber);
    else if (key == "id")
        return parseNumber(value, adapter.deviceID);
    else if (key == "midi")
        return parseHex(value, adapter.midiIn);
    else if (key == "delay")
    {
        uint64_t ms = 0;
        if (!parseNumber(value, ms))
            return false;
        adapter.replyDelay = std::chrono::milliseconds(ms);
    }
    else
        return false;
    return true;
}

bool parseArguments(int argc, char** argv, std::vector<SimulatedDriver::Adapter>& adapters)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--adapter")
        {
            adapters.push_back(defaultAdapter(adapters.size()));
            continue;
        }
        const auto equals = argument.find('=');
        if (adapters.empty() || equals == std::string::npos
            || !setKey(adapters.back(), argument.substr(0, equals), argument.substr(equals + 1)))
        {
            std::fprintf(stderr, "zorv-simdriver: cannot use \"%s\"\n", argument.c_str());
            return false;
        }
    }
    return !adapters.empty();
}

void runCommand(SimulatedDriver& driver, size_t adapterCount, const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    std::string index;
    words >> command >> index;
    std::string rest;
    std::getline(words, rest);

    uint64_t adapter = 0;
    std::vector<uint8_t> bytes;
    if (command == "feed" && parseNumber(index, adapter) && adapter < adapterCount && parseHex(rest, bytes))
        driver.feed(adapter, bytes);
    else if (!command.empty())
        std::fprintf(stderr, "zorv-simdriver: cannot run \"%s\"\n", line.c_str());
}

// Runs the commands that arrive on standard input; false once it has ended.
bool readCommands(SimulatedDriver& driver, size_t adapterCount, std::string& pending)
{
    char chunk[4096];
    const auto n = read(0, chunk, sizeof chunk);
    if (n <= 0)
        return n < 0 && errno == EINTR;

    pending.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;)
    {
        runCommand(driver, adapterCount, pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<SimulatedDriver::Adapter> adapters;
    if (!parseArguments(argc, argv, adapters))
    {
        std::fprintf(stderr, "usage: zorv-simdriver --adapter [key=value ...] ...\n");
        return 2;
    }

    // Blocked before the driver's thread starts, so that only the signalfd sees them.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &quitSignals, nullptr);
    const int signalFd = signalfd(-1, &quitSignals, SFD_CLOEXEC);

    SimulatedDriver driver(adapters);
    driver.stopRecording();
    driver.setWriteObserver([](size_t adapter, const std::vector<uint8_t>& bytes) {
        printLine("write " + std::to_string(adapter) + " " + hexOf(bytes));
    });
    if (signalFd < 0 || !driver.start())
    {
        std::fprintf(stderr, "zorv-simdriver: cannot create the services\n");
        return 1;
    }
    printLine("ready");

    std::string pending;
    bool inputOpen = true;
    for (;;)
    {
        pollfd polled[] = { { signalFd, POLLIN, 0 }, { inputOpen ? 0 : -1, POLLIN, 0 } };
        if (poll(polled, 2, -1) < 0 && errno != EINTR)
            break;
        if (polled[0].revents != 0)
            break;
        if (polled[1].revents != 0)
            inputOpen = readCommands(driver, adapters.size(), pending);
    }
    driver.stop();
    return 0;
}
