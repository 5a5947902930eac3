#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <vector>

// An event with its variable-length data (SysEx) held by value, as the kernel copies it out
// of the sender's memory. The data pointer is pointed at that copy whenever the event is
// handed out, so copies and moves stay valid.
class StoredEvent
{
public:
    StoredEvent() = default;
    explicit StoredEvent(const snd_seq_event_t& event);

    snd_seq_event_t* get();
    snd_seq_event_t& header() { return event; }
    // As snd_seq_event_length counts it: the fixed part plus the variable data.
    size_t length() const { return sizeof event + data.size(); }

    static bool hasVariableData(const snd_seq_event_t& event);

private:
    snd_seq_event_t event {};
    std::vector<unsigned char> data;
};
