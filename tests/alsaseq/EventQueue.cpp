/*
 * Pairs a list of events with an eventfd that is touched only when the list becomes empty or stops
 * being so. It takes no lock, so its callers must keep calls from overlapping.
 */
#include "alsaseq/EventQueue.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

EventQueue::EventQueue()
    : signal(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

EventQueue::~EventQueue()
{
    if (signal >= 0)
        close(signal);
}

void EventQueue::push(StoredEvent event)
{
    events.push_back(std::move(event));
    // Signalled for the first event only, so the counter stays at 1 and a single read clears it.
    if (events.size() == 1)
        setReadable(true);
}

bool EventQueue::pop(StoredEvent& event)
{
    if (events.empty())
        return false;
    event = std::move(events.front());
    events.pop_front();
    if (events.empty())
        setReadable(false);
    return true;
}

void EventQueue::clear()
{
    if (!events.empty())
        setReadable(false);
    events.clear();
}

// The counter is 1 while events wait and 0 otherwise; reading it back to 0 clears readiness.
void EventQueue::setReadable(bool readable) const
{
    uint64_t value = 1;
    if (readable)
        (void) !write(signal, &value, sizeof value);
    else
        (void) !read(signal, &value, sizeof value);
}
