#pragma once

// JUCE reads its X connection only when the connection's socket has data. An Xlib call
// that waits for an answer outside that reader (JUCE's own timers make such calls, its
// focus check among them) takes in whatever events came before the answer and leaves
// them in Xlib's queue, where the socket no longer shows them: such an event then waits
// for the next one to arrive, on an idle window for good. A window manager's close
// request is lost that way. The pump notes every request made on JUCE's connection and,
// as soon as the event loop is free, lets JUCE's reader take what waits in the queue.
class XEventPump
{
public:
    // Call on the message thread once its event loop exists; false when there is no X
    // display or the pump could not be set up (events then wait as before).
    static bool install();
};
