// relay_benchmark: figures for the relay, printed; not a test. It binds the fixed ports
// and serves a simulated adapter in /run, so run it in namespaces of its own:
//
//     sudo tests/isolate.sh build/plain/tests/bench/relay_benchmark
//
// 1. In this process: the relay engine with a simulated adapter and a scripted peer on
//    loopback; latency of single messages in each direction, and the throughput of a
//    1 MB flood from the peer to the adapter.
// 2. In this process, port mode: the relay engine with JUCE's real MIDI code on the
//    sequencer stand-in and a scripted peer; latency of single messages peer to output and
//    input to peer, sent whole and cut in two (the second piece a few milliseconds after
//    the first, so that the relay reads them apart).
// 3. The real ZorvTarvane binary under Xvfb: CPU seconds per wall second of the whole
//    process while it listens, while connected and idle (with the simulated driver
//    program's adapter), and while connected with the MIDI side closed (port mode on a
//    machine without MIDI devices); and its peak memory.

#include "alsaseq/SequencerControl.h"
#include "app/ZorvMIDITNVApplication.h"
#include "engine/BackgroundThread.h"
#include "engine/Log.h"
#include "support/AppUnderTest.h"
#include "support/Eventually.h"
#include "support/ScriptedPeer.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

#include "SimulatedDriver.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int messageCount = 1000;

struct Figures
{
    double median = 0, p99 = 0, max = 0;
};

Figures figuresOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const auto at = [&](double fraction) {
        return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
    };
    return { at(0.5), at(0.99), values.back() };
}

void printLatency(const char* what, const std::vector<double>& milliseconds, int expected)
{
    const auto f = figuresOf(milliseconds);
    std::printf("%-44s n=%zu/%d  median %.2f ms  p99 %.2f ms  max %.2f ms\n", what, milliseconds.size(), expected,
                f.median, f.p99, f.max);
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void pump(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

bool pumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (Clock::now() >= deadline)
            return false;
        pump(2);
    }
    return true;
}

// The message a number names: a note on whose key and velocity carry the number.
std::vector<uint8_t> message(int number)
{
    return { 0x90, static_cast<uint8_t>(number & 0x7f), static_cast<uint8_t>((number >> 7) & 0x7f) };
}

int numberOf(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at + 1] | (bytes[at + 2] << 7);
}

// Announces the peer until the relay connects to it.
bool connectToRelay(ScriptedPeer& peer)
{
    pump(200);
    bool connected = false;
    for (int attempt = 0; attempt < 50 && !connected; ++attempt)
    {
        peer.announce();
        connected = pumpUntil([&] { return peer.accept(1); }, 200);
    }
    if (!connected)
        std::printf("the relay did not connect to the peer\n");
    pump(200);
    return connected;
}

void inProcessFigures()
{
    TempFolder folder("zorv-bench");
    chdir(folder.path().c_str());

    std::mutex lock;
    std::map<int, Clock::time_point> arrivedAtAdapter;
    size_t bytesAtAdapter = 0;
    Clock::time_point lastByteAtAdapter;

    SimulatedDriver driver({ SimulatedDriver::Adapter {} });
    driver.setWriteObserver([&](size_t, const std::vector<uint8_t>& bytes) {
        const auto now = Clock::now();
        const std::lock_guard<std::mutex> guard(lock);
        if (bytes.size() % 3 == 0 && !bytes.empty() && bytes[0] == 0x90)
            for (size_t i = 0; i < bytes.size(); i += 3)
                arrivedAtAdapter.emplace(numberOf(bytes, i), now);
        bytesAtAdapter += bytes.size();
        lastByteAtAdapter = now;
    });
    driver.stopRecording();
    if (!driver.start())
    {
        std::printf("the simulated driver did not start (run this in namespaces of its own)\n");
        return;
    }

    ZorvMIDITNVApplication app;
    gbUseMixerAPI = true;
    app.adapterIndex = 0;
    auto engine = std::make_unique<BackgroundThread>();

    ScriptedPeer peer;
    if (!connectToRelay(peer))
        return;

    std::mt19937 random(5645);
    std::uniform_int_distribution<int> gapMs(3, 12);

    // peer -> adapter
    std::map<int, Clock::time_point> sentByPeer;
    for (int i = 0; i < messageCount; ++i)
    {
        sentByPeer[i] = Clock::now();
        peer.send(message(i));
        pump(gapMs(random));
    }
    pumpUntil([&] { const std::lock_guard<std::mutex> guard(lock); return arrivedAtAdapter.size() >= messageCount; }, 10000);
    std::vector<double> toAdapter;
    {
        const std::lock_guard<std::mutex> guard(lock);
        for (const auto& [number, arrived] : arrivedAtAdapter)
            if (sentByPeer.count(number) != 0)
                toAdapter.push_back(msBetween(sentByPeer[number], arrived));
    }
    printLatency("peer -> adapter's write call", toAdapter, messageCount);

    // adapter -> peer: the bytes wait in the driver until the relay's next read
    std::vector<double> toPeer;
    std::atomic<bool> receiving { true };
    std::map<int, Clock::time_point> fedToAdapter;
    std::mutex fedLock;
    std::thread receiver([&] {
        std::vector<uint8_t> pending;
        while (receiving)
        {
            const auto bytes = peer.receive(3, 50);
            const auto now = Clock::now();
            pending.insert(pending.end(), bytes.begin(), bytes.end());
            while (pending.size() >= 3)
            {
                const int number = numberOf(pending, 0);
                pending.erase(pending.begin(), pending.begin() + 3);
                const std::lock_guard<std::mutex> guard(fedLock);
                if (fedToAdapter.count(number) != 0)
                    toPeer.push_back(msBetween(fedToAdapter[number], now));
            }
        }
    });
    for (int i = 0; i < messageCount; ++i)
    {
        {
            const std::lock_guard<std::mutex> guard(fedLock);
            fedToAdapter[i] = Clock::now();
        }
        driver.feed(0, message(i));
        pump(gapMs(random));
    }
    pump(200);
    receiving = false;
    receiver.join();
    printLatency("adapter has the bytes -> peer has them", toPeer, messageCount);

    // a 1 MB flood from the peer
    {
        const std::lock_guard<std::mutex> guard(lock);
        bytesAtAdapter = 0;
    }
    const size_t floodSize = 1 << 20;
    const std::vector<uint8_t> flood(floodSize, 0xf8);
    const auto floodStart = Clock::now();
    std::thread sender([&] { peer.send(flood); });
    pumpUntil([&] { const std::lock_guard<std::mutex> guard(lock); return bytesAtAdapter >= floodSize; }, 60000);
    sender.join();
    double seconds = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        seconds = std::chrono::duration<double>(lastByteAtAdapter - floodStart).count();
        std::printf("1 MB flood peer -> adapter                   %zu bytes in %.2f s: %.1f KB/s (pacing: 2040 bytes per 10 ms = 204 KB/s)\n",
                    bytesAtAdapter, seconds, static_cast<double>(bytesAtAdapter) / 1000.0 / seconds);
    }

    engine->signalThreadShouldExit();
    engine.reset();
    CloseLog();
    chdir("/");
}

// Sends each message whole, or cut in two with a pause between the pieces that lets the
// relay read the first piece on its own; gives the latency from the piece that completes
// the message to its arrival, for the messages that arrived intact.
template <typename Send, typename Arrived>
std::vector<double> latencies(bool cut, Send&& send, Arrived&& arrived)
{
    std::mt19937 random(5646);
    std::uniform_int_distribution<int> gapMs(3, 12);
    std::vector<double> values;
    for (int i = 0; i < messageCount; ++i)
    {
        const auto whole = message(i);
        auto start = Clock::now();
        if (cut)
        {
            const auto at = whole.begin() + 1 + i % 2;
            send(std::vector<uint8_t>(whole.begin(), at));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            start = Clock::now();
            send(std::vector<uint8_t>(at, whole.end()));
        }
        else
        {
            send(whole);
        }
        if (arrived(whole))
            values.push_back(msBetween(start, Clock::now()));
        pump(gapMs(random));
    }
    return values;
}

void portModeFigures()
{
    TempFolder folder("zorv-bench");
    chdir(folder.path().c_str());

    SequencerControl sequencer;
    sequencer.useInThisProcess();
    if (!sequencer.plug("Bench Keys", SequencerControl::Device::input)
        || !sequencer.plug("Bench Synth", SequencerControl::Device::output))
    {
        std::printf("the sequencer stand-in took no devices\n");
        return;
    }

    ZorvMIDITNVApplication app;
    gbUseMixerAPI = false;
    app.setMIDIPorts(0, 0);
    auto engine = std::make_unique<BackgroundThread>();

    ScriptedPeer peer;
    if (connectToRelay(peer))
    {
        constexpr int arrivalLimitMs = 200;
        // what reached the output device: a lost message leaves the count where it was
        size_t atOutput = 0;
        const auto toOutput = [&](const std::vector<uint8_t>& whole) {
            const bool came = sequencer.waitForBytesSentTo("Bench Synth", atOutput + whole.size(), arrivalLimitMs);
            const auto all = sequencer.bytesSentTo("Bench Synth");
            const bool intact = came && std::equal(whole.begin(), whole.end(), all.end() - static_cast<long>(whole.size()));
            atOutput = all.size();
            return intact;
        };
        const auto fromPeer = [&](const std::vector<uint8_t>& bytes) { peer.send(bytes); };
        // a message that came too late for its own turn is passed over here
        const auto toPeer = [&](const std::vector<uint8_t>& whole) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(arrivalLimitMs);
            for (auto now = Clock::now(); now < deadline; now = Clock::now())
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                if (peer.receive(whole.size(), static_cast<int>(left) + 1) == whole)
                    return true;
            }
            return false;
        };
        const auto fromInput = [&](const std::vector<uint8_t>& bytes) { sequencer.feed("Bench Keys", bytes); };

        printLatency("port mode: peer -> output, whole", latencies(false, fromPeer, toOutput), messageCount);
        printLatency("port mode: peer -> output, cut in two", latencies(true, fromPeer, toOutput), messageCount);
        printLatency("port mode: input -> peer, whole", latencies(false, fromInput, toPeer), messageCount);
        printLatency("port mode: input -> peer, cut in two", latencies(true, fromInput, toPeer), messageCount);
        std::printf("(port mode figures include the stand-in's hop to this process's control socket)\n");
    }

    engine->signalThreadShouldExit();
    engine.reset();
    CloseLog();
    chdir("/");
}

// CPU time in seconds from a /proc stat file (a process's, or one of its threads').
double cpuSecondsIn(const std::string& statFile)
{
    std::ifstream stat(statFile);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.rfind(')') == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
            user = std::stoull(field);
        if (i == 15)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU seconds of each of the process's threads, by thread name.
std::map<std::string, double> cpuSecondsByThread(int pid)
{
    std::map<std::string, double> byName;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        byName[name] += cpuSecondsIn(task.path() / "stat");
    }
    return byName;
}

std::string peakMemoryOf(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return line.substr(6);
    return "?";
}

void printCpu(const char* state, int pid, int seconds)
{
    const std::string processStat = "/proc/" + std::to_string(pid) + "/stat";
    const double before = cpuSecondsIn(processStat);
    const auto threadsBefore = cpuSecondsByThread(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = cpuSecondsIn(processStat) - before;
    std::printf("CPU of the whole process, %-32s %.4f s per s (%.2f%% of a core); by thread:", state, used / wall,
                100.0 * used / wall);
    for (const auto& [name, cpu] : cpuSecondsByThread(pid))
    {
        const auto earlier = threadsBefore.find(name);
        const double threadUsed = cpu - (earlier != threadsBefore.end() ? earlier->second : 0.0);
        std::printf(" %s %.2f%%", name.c_str(), 100.0 * threadUsed / wall);
    }
    std::printf("\n");
}

void realBinaryFigures()
{
    XvfbDisplay display;
    if (!display.running())
    {
        std::printf("Xvfb did not start\n");
        return;
    }
    constexpr int secondsPerState = 20;

    {
        // adapter mode, the simulated driver program serving one adapter
        ChildProcess driver(ChildProcess::Options { { ZORV_SIMDRIVER_PATH, "--adapter" }, {}, {}, "", true });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        AppUnderTest app;
        auto& copy = app.start(display.displayName());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        printCpu("listening (adapter mode):", copy.processId(), secondsPerState);
        ScriptedPeer peer;
        if (peer.announceUntilAccepted())
            printCpu("connected, idle, MIDI side open:", copy.processId(), secondsPerState);
        else
            std::printf("the real binary did not connect in adapter mode\n");
        std::printf("peak memory (adapter mode)                   %s\n", peakMemoryOf(copy.processId()).c_str());
        copy.signal(SIGTERM);
        copy.waitForExit(5000);
        driver.signal(SIGTERM);
    }
    {
        // port mode on a machine without MIDI devices: the MIDI side stays closed
        AppUnderTest app;
        auto& copy = app.start(display.displayName());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        printCpu("listening (port mode):", copy.processId(), secondsPerState);
        ScriptedPeer peer;
        if (peer.announceUntilAccepted())
            printCpu("connected, MIDI side closed:", copy.processId(), secondsPerState);
        else
            std::printf("the real binary did not connect in port mode\n");
        std::printf("peak memory (port mode)                      %s\n", peakMemoryOf(copy.processId()).c_str());
        copy.signal(SIGTERM);
        copy.waitForExit(5000);
    }
}
} // namespace

int main()
{
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        inProcessFigures();
        portModeFigures();
    }
    realBinaryFigures();
    return 0;
}
