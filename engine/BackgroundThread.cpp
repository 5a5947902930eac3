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

bool BackgroundThread::openPorts()
{
    int inputIndex = 0;
    int outputIndex = 0;
    ZorvMIDITNVApplication::get().getMIDIPorts(&inputIndex, &outputIndex);

    const auto outputs = juce::MidiOutput::getAvailableDevices();
    if (outputIndex >= 0 && outputIndex < outputs.size())
        m_pMidiOutput = juce::MidiOutput::openDevice(outputs[outputIndex].identifier);
    if (m_pMidiOutput == nullptr)
    {
        Log("MidiOutput::openDevice FAILED!\n");
        return false;
    }
    Log("MidiOutput [%s]\n", MidiDeviceNames::outputs()[outputIndex].toRawUTF8());

    const auto inputs = juce::MidiInput::getAvailableDevices();
    if (inputIndex >= 0 && inputIndex < inputs.size())
        m_pMidiInput = juce::MidiInput::openDevice(inputs[inputIndex].identifier, this);
    if (m_pMidiInput == nullptr)
    {
        Log("MidiInput::openDevice FAILED!\n");
        return false;
    }
    Log("MidiInput [%s]\n", MidiDeviceNames::inputs()[inputIndex].toRawUTF8());

    // No callback runs before start, so the queue is resized while nothing adds to it.
    m_InputQueue.SetQueueSize(inputQueueSize);
    m_pMidiInput->start();

    m_bPortsOpen = true;
    return true;
}

bool BackgroundThread::MIDIClosePorts()
{
    const juce::ScopedLock lock(m_MIDISideLock);

    if (m_pMixerAPI != nullptr)
    {
        m_pMixerAPI->MIDIStop(m_nAdapter);
        m_pMixerAPI.reset();
    }
    m_pMidiOutput.reset();
    m_OutputAssembler.reset();
    // Once the input is deleted no further callback can reach the queue.
    m_pMidiInput.reset();

    m_bPortsOpen = false;
    return true;
}

bool BackgroundThread::MIDIPortsChanged()
{
    const juce::ScopedLock lock(m_MIDISideLock);

    MIDIClosePorts();
    return MIDIOpenPorts();
}

bool BackgroundThread::MIDIWrite(uint8_t* source, int length)
{
    const juce::ScopedLock lock(m_MIDISideLock);

    bool written = false;
    if (m_pMixerAPI != nullptr)
        written = m_pMixerAPI->MIDIWrite(m_nAdapter, source, static_cast<uint32_t>(length)) == 0;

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
    return written;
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
            const juce::ScopedLock lock(m_MIDISideLock);
            if (m_bPortsOpen && !MIDIWrite(state.buffer, received))
                MIDIClosePorts();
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

    std::memset(state.buffer, 0, sizeof state.buffer);
    int count = 0;
    bool portsOpen = false;
    {
        const juce::ScopedLock lock(m_MIDISideLock);
        portsOpen = m_bPortsOpen;
        if (portsOpen && !MIDIRead(state.buffer, bufferSize, &count))
            MIDIClosePorts();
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
