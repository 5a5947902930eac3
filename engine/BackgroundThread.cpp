#include "engine/BackgroundThread.h"

#include "app/ZorvMIDITNVApplication.h"
#include "engine/DatagramLogBudget.h"
#include "engine/FailedConnects.h"
#include "engine/Log.h"
#include "engine/MidiDeviceNames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

bool gbUseMixerAPI = false;

namespace
{
constexpr int discoveryPort = 5645;
constexpr int relayPort = 5646;
constexpr int connectLimitMs = 3000;
constexpr int listenWaitMs = 100;
constexpr uint32_t waitsPerWaitingLine = 150;
constexpr uint32_t bindRetryMs = 1000;
constexpr int datagramLinesPerSecond = 20;
constexpr int shownDatagramBytes = 64;
constexpr int idlePauseMs = 10;
constexpr int bufferSize = 16384;
constexpr uint32_t inputQueueSize = 4096;
constexpr int maxSysExSize = 65536;
constexpr int adapterDeviceMarker = 20;
// A write to the adapter that has held the engine lock this long gives way to a waiting
// reopen at its next chunk. The longest write takes eight 10 ms pauses and nine replies,
// about 90 ms from a healthy driver, so only a slow one ever gives way.
constexpr uint32_t writeHoldLimitMs = 250;
constexpr char discoveryTag[4] = { 'v', 'r', 'o', 'z' };

// A datagram's bytes up to the first zero byte, with every byte that is not printable
// escaped: any sender on the network can put bytes there, and raw line ends or
// terminal escapes would let it forge lines in the log. Only the start of a long one is
// shown, and "..." for the rest.
std::string datagramText(const uint8_t* data, int length)
{
    std::string text;
    int i = 0;
    for (; i < length && i < shownDatagramBytes && data[i] != 0; ++i)
    {
        const auto byte = data[i];
        if (byte >= 0x20 && byte < 0x7f)
        {
            text += static_cast<char>(byte);
        }
        else
        {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    if (i == shownDatagramBytes && i < length && data[i] != 0)
        text += "...";
    return text;
}

std::string errorText(int errorNumber)
{
    char text[256];
    return strerror_r(errorNumber, text, sizeof text);
}

// A full send buffer or an interruption is no failure of the connection.
bool writeMayBeRetried(int errorNumber)
{
    return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EINTR;
}
} // namespace

struct BackgroundThread::RelayState
{
    uint8_t buffer[bufferSize];
    // Waits that ran out (a datagram is no wait), and whether the count is one to log.
    uint32_t waitCount = 0;
    bool waitingLineDue = true;
    bool connected = false;
    // The listener's port could not be bound: that is logged once, and the bind tried again.
    bool bindFailureLogged = false;
    uint32_t lastBindAttemptMs = 0;
    DatagramLogBudget datagramLog { datagramLinesPerSecond };
    FailedConnects failedConnects;
    // MIDI bytes the connection has not taken yet; they go out before anything newer.
    uint8_t pending[bufferSize];
    int pendingCount = 0;
};

BackgroundThread::BackgroundThread()
    : juce::Thread("MIDIThread"),
      m_OutputAssembler(maxSysExSize)
{
    MIDIOpenPorts();
    Log("Calling startThread\n");
    startThread();
}

// The owner's wait is never outlasted, so the thread is never killed by force. Once asked
// to stop, with every driver call answering just under its 300 ms deadline, it runs at most
//   the driver call in flight: a chunk of a write, the MIDI read, or the
//   MIDIStop after one of them failed                                      300 ms
//   a pause between chunks, or the pass's wait on the socket                 10 ms
//   "Thread Stopping" and closing both sockets                                0 ms
//   MIDIClosePorts: MIDIStop, then closing the driver connections           300 ms
// about 610 ms in all, well inside the 1000 ms: a write gives way to the stop at its next
// chunk, and an adapter is not read once the stop is asked for. A discovery pass ends
// sooner (its 100 ms wait, or a connect that looks at the stop every 100 ms).
BackgroundThread::~BackgroundThread()
{
    Log("Calling stopThread\n");
    stopThread(1000);
}

//==============================================================================
bool BackgroundThread::MIDIOpenPorts()
{
    const juce::ScopedLock lock(m_MIDISideLock);

    Log("MIDIOpenPorts\n");
    MIDIClosePorts();
    return gbUseMixerAPI ? openAdapter() : openPorts();
}

bool BackgroundThread::openAdapter()
{
    m_pMixerAPI = std::make_unique<CMixerAPI>();
    if (m_pMixerAPI->Open() == 0)
    {
        m_nAdapter = static_cast<uint16_t>(ZorvMIDITNVApplication::get().adapterIndex);
        if ((m_pMixerAPI->GetDeviceID(m_nAdapter) & 0xff) == adapterDeviceMarker)
        {
            Log("Connecting to DedARUR Adapter %d\n", m_nAdapter);
            m_pMixerAPI->MIDIStart(m_nAdapter);
        }
    }

    // Even a handle without connections counts as open: its first read or write fails
    // and closes the MIDI side.
    m_bPortsOpen = true;
    return true;
}

// Each side opens on its own: one whose device is away leaves the other relaying.
bool BackgroundThread::openPorts()
{
    int inputIndex = 0;
    int outputIndex = 0;
    ZorvMIDITNVApplication::get().getMIDIPorts(&inputIndex, &outputIndex);

    const bool outputOpened = openOutput(outputIndex);
    const bool inputOpened = openInput(inputIndex);
    m_bPortsOpen = outputOpened || inputOpened;
    return outputOpened && inputOpened;
}

bool BackgroundThread::openOutput(int index)
{
    const auto outputs = juce::MidiOutput::getAvailableDevices();
    if (index >= 0 && index < outputs.size())
        m_pMidiOutput = juce::MidiOutput::openDevice(outputs[index].identifier);
    if (m_pMidiOutput == nullptr)
    {
        Log("MidiOutput::openDevice FAILED!\n");
        return false;
    }
    Log("MidiOutput [%s]\n", MidiDeviceNames::outputs()[index].toRawUTF8());
    return true;
}

// Takes the place of an input still open: the new one starts before the old one goes, since
// JUCE ends its MIDI reading thread when the last started input stops, and an input started
// again before that thread has ended gets nothing.
bool BackgroundThread::openInput(int index)
{
    std::unique_ptr<juce::MidiInput> input;
    const auto inputs = juce::MidiInput::getAvailableDevices();
    if (index >= 0 && index < inputs.size())
        input = juce::MidiInput::openDevice(inputs[index].identifier, this);
    if (input == nullptr)
    {
        closeInput();
        Log("MidiInput::openDevice FAILED!\n");
        return false;
    }
    Log("MidiInput [%s]\n", MidiDeviceNames::inputs()[index].toRawUTF8());

    // The new input's callback runs only from its start; the queue's own lock keeps out a
    // callback of the one it replaces.
    m_InputQueue.SetQueueSize(inputQueueSize);
    input->start();
    m_pMidiInput = std::move(input);
    return true;
}

void BackgroundThread::closeOutput()
{
    m_pMidiOutput.reset();
    m_OutputAssembler.reset();
}

void BackgroundThread::closeInput()
{
    // Once the input is deleted no further callback can reach the queue.
    m_pMidiInput.reset();
}

bool BackgroundThread::MIDIClosePorts()
{
    const juce::ScopedLock lock(m_MIDISideLock);

    if (m_pMixerAPI != nullptr)
    {
        m_pMixerAPI->MIDIStop(m_nAdapter);
        m_pMixerAPI.reset();
    }
    closeOutput();
    closeInput();

    m_bPortsOpen = false;
    return true;
}

bool BackgroundThread::MIDIPortsChanged()
{
    // Counted while it waits, so that a long write to a slow driver gives way to it.
    ++m_nReopensWaiting;
    const juce::ScopedLock lock(m_MIDISideLock);
    --m_nReopensWaiting;

    MIDIClosePorts();
    return MIDIOpenPorts();
}

bool BackgroundThread::MIDIReopenPorts(bool input, bool output)
{
    ++m_nReopensWaiting;
    const juce::ScopedLock lock(m_MIDISideLock);
    --m_nReopensWaiting;

    int inputIndex = 0;
    int outputIndex = 0;
    ZorvMIDITNVApplication::get().getMIDIPorts(&inputIndex, &outputIndex);

    bool opened = true;
    if (output)
    {
        closeOutput();
        opened = openOutput(outputIndex) && opened;
    }
    if (input)
        opened = openInput(inputIndex) && opened;
    m_bPortsOpen = m_pMidiOutput != nullptr || m_pMidiInput != nullptr;
    return opened;
}

bool BackgroundThread::MIDIWrite(uint8_t* source, int length)
{
    const juce::ScopedLock lock(m_MIDISideLock);

    bool written = false;
    if (m_pMixerAPI != nullptr)
        written = writeToAdapter(source, static_cast<uint32_t>(length));

    if (m_pMidiOutput != nullptr)
    {
        // The output encodes each message it is given on its own and drops what that leaves
        // unfinished, so it gets only complete messages, however the reads cut the stream.
        const int dropped = m_OutputAssembler.push(source, length, [this](const juce::MidiMessage& message) {
            m_pMidiOutput->sendMessageNow(message);
        });
        for (int i = 0; i < dropped; ++i)
            Log("SysEx message longer than %d bytes dropped!\n", maxSysExSize);
        written = true;
    }
    else if (m_pMidiInput != nullptr)
    {
        // Port mode with the output away: the bytes are dropped, as while the MIDI side is
        // closed, and the input goes on.
        written = true;
    }
    return written;
}

// A long write to a slow driver would hold the engine lock for seconds. It gives way between
// chunks to a stop, and to a reopen that waits once the write has held the lock for
// writeHoldLimitMs; a reopen thus waits at most that, a pause and one more chunk, about
// 560 ms. What it leaves unsent is dropped: the program is quitting, or the MIDI side is
// being replaced.
bool BackgroundThread::writeToAdapter(uint8_t* source, uint32_t length)
{
    const auto start = juce::Time::getMillisecondCounter();
    const auto shouldGiveWay = [this, start] {
        return threadShouldExit()
            || (m_nReopensWaiting > 0 && juce::Time::getMillisecondCounter() - start >= writeHoldLimitMs);
    };

    uint32_t sent = 0;
    if (m_pMixerAPI->MIDIWrite(m_nAdapter, source, length, shouldGiveWay, &sent) != 0)
        return false;
    if (sent < length)
        Log("MIDIWrite cut short: %u bytes dropped!\n", length - sent);
    return true;
}

bool BackgroundThread::MIDIRead(uint8_t* destination, int max, int* count)
{
    const juce::ScopedLock lock(m_MIDISideLock);

    if (m_pMixerAPI != nullptr)
    {
        uint32_t bytesRead = 0;
        const bool read = m_pMixerAPI->MIDIRead(m_nAdapter, destination, static_cast<uint32_t>(max), &bytesRead) == 0;
        *count = static_cast<int>(bytesRead);
        return read;
    }

    const auto queued = juce::jmin(m_InputQueue.GetCount(), static_cast<uint32_t>(max));
    if (queued > 0)
        m_InputQueue.Remove(destination, queued);
    *count = static_cast<int>(queued);
    return true;
}

void BackgroundThread::handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message)
{
    // A message that does not fit is dropped whole.
    if (source != nullptr)
        m_InputQueue.Add(message.getRawData(), static_cast<uint32_t>(message.getRawDataSize()));
}

//==============================================================================
void BackgroundThread::run()
{
    Log("BackgroundThread::run\n");
    m_pListenSocket.reset();
    m_pClientSocket.reset();
    setStatus(false, juce::String());

    if (!threadShouldExit())
    {
        auto state = std::make_unique<RelayState>();
        do
        {
            if (state->connected)
                connectedPass(*state);
            else
                discoveryPass(*state);
        } while (!threadShouldExit());
    }

    Log("Thread Stopping\n");
    m_pListenSocket.reset();
    m_pClientSocket.reset();
    MIDIClosePorts();
}

void BackgroundThread::discoveryPass(RelayState& state)
{
    if (state.waitingLineDue)
    {
        Log("Waiting for message from client... [%lu]\n", static_cast<unsigned long>(state.waitCount));
        state.waitingLineDue = false;
    }

    if (m_pListenSocket == nullptr)
        CreateListenSocket();
    keepListenerBound(state);
    logDatagramsLeftOut(state, juce::Time::getMillisecondCounter());

    const int ready = m_pListenSocket->waitUntilReady(true, listenWaitMs);
    if (ready <= 0)
    {
        ++state.waitCount;
        state.waitingLineDue = state.waitCount % waitsPerWaitingLine == 0;
        // a listener without a socket answers at once: keep the pace of a real wait
        if (ready < 0)
            wait(listenWaitMs);
        return;
    }

    takeDatagram(state);
}

void BackgroundThread::takeDatagram(RelayState& state)
{
    // the count of the second before comes first, with the same clock as the verdict
    const auto now = juce::Time::getMillisecondCounter();
    logDatagramsLeftOut(state, now);

    const int received = m_pListenSocket->readfrom(state.buffer, bufferSize);
    if (received == -1)
    {
        if (state.datagramLog.allows(2, now))
        {
            Log("waitUntilReady SUCCESS!\n");
            Log("pSocket->read FAILURE!\n");
        }
        return;
    }

    const juce::String sender = m_pListenSocket->hostName;
    const auto logReceived = [&] {
        Log("waitUntilReady SUCCESS!\n");
        Log("Received packet Data [%s] From [%s] Length [%d]\n",
            datagramText(state.buffer, received).c_str(), sender.toRawUTF8(), received);
    };

    if (received < 4 || std::memcmp(state.buffer, discoveryTag, sizeof discoveryTag) != 0)
    {
        if (state.datagramLog.allows(2, now))
            logReceived();
        return;
    }

    if (m_LocalAddress == sender)
    {
        if (state.datagramLog.allows(3, now))
        {
            logReceived();
            Log("Refused connection from local client %s\n", sender.toRawUTF8());
        }
        return;
    }

    if (state.failedConnects.announcedBeforeAFailure(sender, m_pListenSocket->arrivalTime))
    {
        if (state.datagramLog.allows(3, now))
        {
            logReceived();
            Log("Skipped announcement from %s, sent during its failed connect\n", sender.toRawUTF8());
        }
        return;
    }

    // every announcement that leads to a connect is logged
    logReceived();
    connectTo(state, sender);
}

void BackgroundThread::logDatagramsLeftOut(RelayState& state, uint32_t nowMs)
{
    const auto leftOut = state.datagramLog.takeLeftOut(nowMs);
    if (leftOut > 0)
        Log("Datagrams left out of the log [%lu]\n", static_cast<unsigned long>(leftOut));
}

// Nothing else changes while the port cannot be bound: the listener just receives nothing.
void BackgroundThread::keepListenerBound(RelayState& state)
{
    const auto now = juce::Time::getMillisecondCounter();
    if (state.bindFailureLogged && now - state.lastBindAttemptMs >= bindRetryMs)
    {
        state.lastBindAttemptMs = now;
        m_pListenSocket->retryBind();
    }

    const int error = m_pListenSocket->bindError();
    if (error != 0 && !state.bindFailureLogged)
    {
        Log("pSocket->bind to port %d FAILED! %s\n", discoveryPort, errorText(error).c_str());
        state.bindFailureLogged = true;
        state.lastBindAttemptMs = now;
    }
    else if (error == 0 && state.bindFailureLogged)
    {
        Log("pSocket->bind to port %d SUCCESS!\n", discoveryPort);
        state.bindFailureLogged = false;
    }
}

void BackgroundThread::connectTo(RelayState& state, const juce::String& peer)
{
    m_pClientSocket = std::make_unique<NonBlockingSocket>();

    // A stop request ends the attempt, so the thread never outlasts its owner's wait.
    if (!m_pClientSocket->connect(peer, relayPort, connectLimitMs, [this] { return threadShouldExit(); }))
    {
        state.failedConnects.add(peer, std::chrono::system_clock::now());
        Log("m_pClientSocket->connect FAILED!\n");
        m_pClientSocket.reset();
        return;
    }

    setStatus(true, peer);
    Log("Closing ListenSocket\n");
    m_pListenSocket.reset();
    state.failedConnects.clear();
    state.waitCount = 0;
    state.waitingLineDue = true;
    state.pendingCount = 0;
    state.connected = true;

    // A message the last peer left unfinished is never completed with this one's bytes.
    const juce::ScopedLock lock(m_MIDISideLock);
    m_OutputAssembler.reset();
}

void BackgroundThread::connectedPass(RelayState& state)
{
    peerToMIDISide(state);
    if (state.connected)
        midiSideToPeer(state);
}

void BackgroundThread::peerToMIDISide(RelayState& state)
{
    std::memset(state.buffer, 0, sizeof state.buffer);

    bool lost = false;
    try
    {
        if (m_pClientSocket->waitUntilReady(true, 0) <= 0)
            return;

        // The peer closing the connection leaves no error number of its own: it shows as 0.
        errno = 0;
        const int received = m_pClientSocket->read(state.buffer, bufferSize);
        if (received == -1)
        {
            lost = true;
            connectionLostOnRead(errno);
        }
        else
        {
            letWaitingReopenGoFirst();
            const juce::ScopedLock lock(m_MIDISideLock);
            if (m_bPortsOpen && !MIDIWrite(state.buffer, received))
                closeFailedMIDISide("MIDIWrite");
        }
    }
    catch (...)
    {
        dropConnection(state, "m_pClientSocket->read Exception Handler FAILED!\n");
        return;
    }

    if (lost)
        closeConnection(state);
}

void BackgroundThread::midiSideToPeer(RelayState& state)
{
    // Nothing more is taken from the MIDI side until the connection has taken what it was given.
    if (state.pendingCount > 0)
    {
        sendPending(state);
        return;
    }

    // Once a stop is asked for, an adapter is not read again: what its driver still holds
    // was given to no one, and the read would hold the stop for one more driver call.
    if (gbUseMixerAPI && threadShouldExit())
        return;

    std::memset(state.buffer, 0, sizeof state.buffer);
    int count = 0;
    bool portsOpen = false;
    letWaitingReopenGoFirst();
    {
        const juce::ScopedLock lock(m_MIDISideLock);
        portsOpen = m_bPortsOpen;
        if (portsOpen && !MIDIRead(state.buffer, bufferSize, &count))
            closeFailedMIDISide("MIDIRead");
    }

    // Nothing to relay: wait for the peer instead of polling it again at once. A wait on
    // the socket ends as soon as the peer sends, and, unlike the millisecond counter's
    // wait, it does not spin through its last milliseconds.
    if (!portsOpen || count == 0)
    {
        m_pClientSocket->waitUntilReady(true, idlePauseMs);
        return;
    }

    std::memcpy(state.pending, state.buffer, static_cast<size_t>(count));
    state.pendingCount = count;
    sendPending(state);
}

void BackgroundThread::sendPending(RelayState& state)
{
    bool lost = false;
    try
    {
        const int written = m_pClientSocket->write(state.pending, state.pendingCount);
        if (written == -1 && !writeMayBeRetried(errno))
        {
            lost = true;
            connectionLostOnWrite();
        }
        else
        {
            const int taken = juce::jmax(written, 0);
            state.pendingCount -= taken;
            std::memmove(state.pending, state.pending + taken, static_cast<size_t>(state.pendingCount));

            // the peer is not reading: wait for room rather than try again at once
            if (taken == 0)
                m_pClientSocket->waitUntilReady(false, idlePauseMs);
        }
    }
    catch (...)
    {
        dropConnection(state, "m_pClientSocket->write Exception Handler FAILED!\n");
        return;
    }

    if (lost)
        closeConnection(state);
}

// The engine lock is not handed on in turn: a reopen waiting on the message thread could
// miss every short gap between the relay's stretches under the lock. So it goes first.
void BackgroundThread::letWaitingReopenGoFirst()
{
    while (m_nReopensWaiting > 0 && !threadShouldExit())
        wait(1);
}

// Only a new choice reopens the MIDI side, so the log says so: the window still shows
// the connection, and nothing else tells the user why no MIDI flows.
void BackgroundThread::closeFailedMIDISide(const char* operation)
{
    MIDIClosePorts();
    Log("%s FAILED! The MIDI side stays closed until it is chosen again\n", operation);
}

void BackgroundThread::connectionLostOnRead(int errorNumber)
{
    setStatus(false, juce::String());
    if (errorNumber == ETIMEDOUT)
        Log("m_pClientSocket->read ETIMEDOUT!\n");
    else
        Log("m_pClientSocket->read FAILED! %d\n", errorNumber);
}

void BackgroundThread::connectionLostOnWrite()
{
    setStatus(false, juce::String());
    Log("m_pClientSocket->write FAILED!\n");
}

void BackgroundThread::dropConnection(RelayState& state, const char* line)
{
    setStatus(false, juce::String());
    Log("%s", line);
    closeConnection(state);
}

void BackgroundThread::closeConnection(RelayState& state)
{
    m_pClientSocket.reset();
    state.connected = false;
}

//==============================================================================
bool BackgroundThread::CreateListenSocket()
{
    m_pListenSocket = std::make_unique<BroadcastSocket>(discoveryPort);
    m_HostName = m_pListenSocket->hostName;
    m_LocalAddress = m_pListenSocket->localAddress;
    return true;
}

void BackgroundThread::setStatus(bool isConnected, juce::String address)
{
    juce::String text;
    {
        // gives up once this thread is asked to stop, so a stopping message thread never waits on us
        const juce::MessageManagerLock messageLock(this);
        if (!messageLock.lockWasGained())
            return;

        auto* label = ZorvMIDITNVApplication::get().getStatusLabel();
        if (label == nullptr)
            return;

        text = isConnected ? "Connected to " + address + "\n" : juce::String("Disconnected") + "\n";
        label->setText(text, juce::dontSendNotification);
    }
    Log("%s", text.toRawUTF8());
}
