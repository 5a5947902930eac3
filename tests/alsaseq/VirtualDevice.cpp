/*
 * Translates between raw MIDI bytes and sequencer events with two separate libasound codecs, so a
 * half-received message in encode() can't disturb decode(). Both codecs live as long as the device
 * and keep their parsing state between calls.
 */
#include "alsaseq/VirtualDevice.h"

#include <algorithm>
#include <utility>

namespace
{
// A card's bridge to the sequencer passes SysEx on in pieces of this size.
constexpr size_t encoderBufferSize = 256;
} // namespace

VirtualDevice::VirtualDevice(std::string name, Kind kind)
    : deviceName(std::move(name)), deviceKind(kind)
{
    // A failed allocation leaves the pointer null; encode() or decode() then returns nothing.
    snd_midi_event_new(encoderBufferSize, &encoder);
    snd_midi_event_new(encoderBufferSize, &decoder);
    // Every message goes out with its status byte, as a card writes them.
    if (decoder != nullptr)
        snd_midi_event_no_status(decoder, 1);
}

VirtualDevice::~VirtualDevice()
{
    if (encoder != nullptr)
        snd_midi_event_free(encoder);
    if (decoder != nullptr)
        snd_midi_event_free(decoder);
}

unsigned int VirtualDevice::capability() const
{
    unsigned int caps = 0;
    if (sends())
        caps |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    if ((static_cast<int32_t>(deviceKind) & static_cast<int32_t>(Kind::output)) != 0)
        caps |= SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    if (deviceKind == Kind::both)
        caps |= SND_SEQ_PORT_CAP_DUPLEX;
    return caps;
}

unsigned int VirtualDevice::portType()
{
    return SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
}

std::vector<StoredEvent> VirtualDevice::encode(const std::vector<unsigned char>& bytes)
{
    std::vector<StoredEvent> events;
    if (encoder == nullptr)
        return events;
    for (const auto byte : bytes)
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        // The codec returns 1 only on a byte that completes an event: for 0x90 0x3c 0x64 the first
        // two bytes add nothing and the third adds a note-on.
        if (snd_midi_event_encode_byte(encoder, byte, &event) == 1)
            events.emplace_back(event); // copies SysEx data out of the codec's buffer
    }
    return events;
}

std::vector<unsigned char> VirtualDevice::decode(const snd_seq_event_t& event) const
{
    if (decoder == nullptr)
        return {};
    const size_t variable = StoredEvent::hasVariableData(event) ? event.data.ext.len : 0;
    // A 90-byte SysEx piece gets 90 bytes of room and a note-on gets 16, more than its three bytes
    // need.
    std::vector<unsigned char> bytes(std::max<size_t>(variable, 16));
    const long count = snd_midi_event_decode(decoder, bytes.data(), static_cast<long>(bytes.size()), &event);
    // A negative count is a codec error and becomes an empty result.
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return bytes;
}
