#pragma once

#include "app/ZorvMIDITNVApplication.h"
#include "engine/BackgroundThread.h"
#include "engine/Log.h"
#include "net/NetTestSupport.h"
#include "support/ScriptedPeer.h"
#include "support/StderrCapture.h"
#include "support/TempFolder.h"

#include "SimulatedDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

// Rules of the test's own packet filter, in a table of their own that goes with the object.
// Every packet between two loopback addresses passes the input hook once and the output
// hook once. Refuses to touch a filter outside the test's own namespaces.
class PacketFilter
{
public:
    PacketFilter(const std::string& hook, const std::vector<std::string>& rules)
    {
        if (!nettest::inOwnNamespaces())
            return;
        std::string command = "nft add table ip zorvrelay && nft add chain ip zorvrelay filter '{ type filter hook "
                              + hook + " priority 0; }'";
        for (const auto& rule : rules)
            command += " && nft add rule ip zorvrelay filter " + rule;
        active = nettest::run(command);
    }
    ~PacketFilter()
    {
        if (active)
            nettest::run("nft delete table ip zorvrelay");
    }
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;

    bool installed() const { return active; }

private:
    bool active = false;
};

// One relay engine, as the content component would make it, with the application
// object it reads, in a working directory of its own. Runs on the message thread,
// which it pumps while it waits: every status change of the relay thread needs it.
class RelayFixture : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(chdir(folder.path().c_str()), 0); }

    void TearDown() override
    {
        // what the relay logged is the first thing to read when a test here fails; standard
        // error is the capture
        if (HasFailure())
            for (const auto& message : messages())
                std::cout << "logged: " << message << '\n';
        stopEngine();
        CloseLog();
        chdir("/");
    }

    void startAdapterMode(std::vector<SimulatedDriver::Adapter> adapters = { SimulatedDriver::Adapter {} },
                          int adapterIndex = 0)
    {
        driver = std::make_unique<SimulatedDriver>(std::move(adapters));
        ASSERT_TRUE(driver->start());
        gbUseMixerAPI = true;
        app.adapterIndex = adapterIndex;
        engine = std::make_unique<BackgroundThread>();
    }

    void startPortMode(int input = 0, int output = 0)
    {
        gbUseMixerAPI = false;
        app.setMIDIPorts(input, output);
        engine = std::make_unique<BackgroundThread>();
    }

    // As the content component does: ask the thread to exit, then delete the engine.
    // Returns how long the deletion took.
    std::chrono::milliseconds stopEngine()
    {
        if (engine == nullptr)
            return {};
        const auto start = std::chrono::steady_clock::now();
        engine->signalThreadShouldExit();
        engine.reset();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    static void pump(int ms = 2) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

    static bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pump();
        }
        return true;
    }

    std::vector<std::string> messages() const { return log.logMessages(); }

    size_t countOf(const std::string& message) const
    {
        const auto all = messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), message));
    }

    bool waitForMessage(const std::string& message, size_t times = 1, int timeoutMs = 10000) const
    {
        return pumpUntil([&] { return countOf(message) >= times; }, timeoutMs);
    }

    // Accepts the relay's connection and waits until the relay counts itself connected.
    bool accept(ScriptedPeer& peer, int timeoutMs = 10000)
    {
        if (!pumpUntil([&] { return peer.accept(1); }, timeoutMs))
            return false;
        ++connectionsAccepted;
        return waitForMessage("Closing ListenSocket", connectionsAccepted, timeoutMs);
    }

    // True once the relay's listener holds the discovery port; the "Waiting" line comes
    // before the listener is made. Read from the kernel's table, since a probe that bound
    // the port itself could take it from the listener.
    static bool listenerBound()
    {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line))
        {
            std::istringstream fields(line);
            std::string slot, localAddress;
            fields >> slot >> localAddress;
            if (localAddress.size() > 5 && localAddress.compare(localAddress.size() - 5, 5, ":160D") == 0)
                return true;
        }
        return false;
    }

    bool waitForListener(int timeoutMs = 10000) { return pumpUntil(listenerBound, timeoutMs); }

    // For tests whose subject is the network, which the adapter only serves to observe: a
    // loaded machine can delay a driver reply past its deadline, which closes the MIDI side
    // (a test of its own shows that). The adapter is then chosen again, as a user would.
    void chooseTheAdapterAgainIfItFailed()
    {
        const auto failures = countOf("MIDIRead FAILED! The MIDI side stays closed until it is chosen again")
                            + countOf("MIDIWrite FAILED! The MIDI side stays closed until it is chosen again");
        if (countOf("Connecting to DedARUR Adapter 0") > 0 && failures == adapterFailuresSeen)
            return;
        adapterFailuresSeen = failures;
        std::cout << "the adapter failed to answer in time; it is chosen again\n";
        engine->MIDIPortsChanged();
    }

    // Announces the peer and waits for the relay to connect to it.
    bool connect(ScriptedPeer& peer)
    {
        return waitForListener() && peer.announce() && accept(peer);
    }

    std::vector<uint8_t> receive(ScriptedPeer& peer, size_t count, int timeoutMs = 10000)
    {
        std::vector<uint8_t> received;
        pumpUntil([&] {
            const auto more = peer.receive(count - received.size(), 1);
            received.insert(received.end(), more.begin(), more.end());
            return received.size() >= count;
        }, timeoutMs);
        return received;
    }

    // The data bytes the adapter was given, in order, from its write calls.
    std::vector<uint8_t> writtenToAdapter(size_t adapter = 0) const
    {
        std::vector<uint8_t> data;
        for (const auto& call : driver->calls(adapter, DriverSelector::midiWrite))
            data.insert(data.end(), call.structInput.begin() + 4, call.structInput.begin() + 4 + blockLength(call));
        return data;
    }

    static uint32_t blockLength(const SimulatedDriver::Call& call)
    {
        uint32_t length = 0;
        std::memcpy(&length, call.structInput.data(), sizeof length);
        return length;
    }

    static std::vector<uint8_t> pattern(size_t count, uint8_t seed = 0)
    {
        std::vector<uint8_t> bytes(count);
        for (size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7f);
        return bytes;
    }

    TempFolder folder;
    StderrCapture log;
    ZorvMIDITNVApplication app;
    std::unique_ptr<SimulatedDriver> driver;
    std::unique_ptr<BackgroundThread> engine;
    size_t connectionsAccepted = 0;
    size_t adapterFailuresSeen = 0;
};
