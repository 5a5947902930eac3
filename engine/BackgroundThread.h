#pragma once

#include "driver/CMixerAPI.h"
#include "engine/CByteQueue.h"
#include "engine/MidiMessageAssembler.h"
#include "net/BroadcastSocket.h"
#include "net/NonBlockingSocket.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

// True in adapter mode, false in port mode; set by the content component's adapter
// scan before the engine exists and never reset.
extern bool gbUseMixerAPI;

// The relay engine: the thread "MIDIThread" that listens for a peer's announcement,
// connects back and relays raw bytes both ways, and the MIDI side it relays to (an
// adapter's MIDI port, or a system MIDI input and output).
class BackgroundThread : public juce::Thread, private juce::MidiInputCallback
{
public:
    // Opens the MIDI side and starts the thread.
    BackgroundThread();
    // Stops the thread, then releases whatever is left.
    ~BackgroundThread() override;

    void run() override;

    // The MIDI side; each holds the engine lock for its whole run. In port mode each side
    // opens on its own, and the MIDI side counts as open while either is; an opening is
    // true when both sides opened.
    bool MIDIOpenPorts();
    bool MIDIClosePorts();
    bool MIDIPortsChanged();
    // Port mode: closes and reopens only the sides asked for, so that the other keeps its
    // device and what it holds in flight. True when each side asked for opened.
    bool MIDIReopenPorts(bool input, bool output);
    bool MIDIWrite(uint8_t* source, int length);
    bool MIDIRead(uint8_t* destination, int max, int* count);

    bool CreateListenSocket();
    void setStatus(bool isConnected, juce::String address);

private:
    struct RelayState;

    void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;

    bool openAdapter();
    bool writeToAdapter(uint8_t* source, uint32_t length);
    void letWaitingReopenGoFirst();
    bool openPorts();
    bool openOutput(int index);
    bool openInput(int index);
    void closeOutput();
    void closeInput();
    void discoveryPass(RelayState& state);
    void takeDatagram(RelayState& state);
    void logDatagramsLeftOut(RelayState& state, uint32_t nowMs);
    void keepListenerBound(RelayState& state);
    void connectTo(RelayState& state, const juce::String& peer);
    void connectedPass(RelayState& state);
    void peerToMIDISide(RelayState& state);
    void midiSideToPeer(RelayState& state);
    void sendPending(RelayState& state);
    void closeFailedMIDISide(const char* operation);
    void connectionLostOnRead(int errorNumber);
    void connectionLostOnWrite();
    void dropConnection(RelayState& state, const char* line);
    void closeConnection(RelayState& state);

    std::unique_ptr<CMixerAPI> m_pMixerAPI;
    uint16_t m_nAdapter = 0;
    CByteQueue m_InputQueue;
    std::unique_ptr<juce::MidiInput> m_pMidiInput;
    std::unique_ptr<juce::MidiOutput> m_pMidiOutput;
    // What the peer's bytes leave unfinished, until they complete it (port mode).
    MidiMessageAssembler m_OutputAssembler;
    bool m_bPortsOpen = false;
    std::unique_ptr<BroadcastSocket> m_pListenSocket;
    std::unique_ptr<NonBlockingSocket> m_pClientSocket;
    juce::String m_HostName;
    juce::String m_LocalAddress;
    juce::CriticalSection m_MIDISideLock;
    // How many reopens wait for the engine lock on the message thread.
    std::atomic<int> m_nReopensWaiting { 0 };
};
