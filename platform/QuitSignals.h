#pragma once

// Linux asks a program to quit with SIGTERM (logout, service managers, kill), and
// SIGINT and SIGHUP mean the same for a program started from a terminal. JUCE turns
// none of them into a quit, so they are routed here, async-signal-safely, to the
// application's systemRequestedQuit on the message thread.
class QuitSignals
{
public:
    // Call on the message thread once its event loop exists; false when the signals
    // could not be routed (they then keep their former handling).
    static bool install();
};
