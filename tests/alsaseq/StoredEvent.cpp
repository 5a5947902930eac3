/*
 * Detaches an event from its sender's memory: the constructor copies the variable data, but the
 * stored pointer refers to that copy only once get() has run.
 */
#include "alsaseq/StoredEvent.h"

StoredEvent::StoredEvent(const snd_seq_event_t& original)
    : event(original)
{
    if (hasVariableData(original) && original.data.ext.len > 0 && original.data.ext.ptr != nullptr)
    {
        const auto* bytes = static_cast<const unsigned char*>(original.data.ext.ptr);
        data.assign(bytes, bytes + original.data.ext.len);
    }
    // The length follows the copy, so a null pointer with length 5 is stored as length 0.
    if (hasVariableData(original))
        event.data.ext.len = static_cast<unsigned int>(data.size());
}

snd_seq_event_t* StoredEvent::get()
{
    if (hasVariableData(event))
        event.data.ext.ptr = data.empty() ? nullptr : data.data();
    return &event;
}

bool StoredEvent::hasVariableData(const snd_seq_event_t& event)
{
    return (event.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_FIXED;
}
