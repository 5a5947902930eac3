#pragma once

#include "alsaseq/StoredEvent.h"

#include <deque>

// The events waiting to be read by one application client, with the descriptor that the
// client polls: it is readable exactly while an event waits.
class EventQueue
{
public:
    EventQueue();
    ~EventQueue();

    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // -1 when the system had no descriptor to give.
    int descriptor() const { return signal; }
    size_t size() const { return events.size(); }

    void push(StoredEvent event);
    bool pop(StoredEvent& event);
    void clear();

private:
    void setReadable(bool readable) const;

    std::deque<StoredEvent> events;
    int signal = -1;
};
