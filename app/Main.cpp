#include "app/ZorvMIDITNVApplication.h"

#include <csignal>

namespace
{
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new ZorvMIDITNVApplication();
}
} // namespace

int main(int argc, char* argv[])
{
    // Every log line is copied to standard error. Once nobody reads it (a closed pipe),
    // that copy has to fail quietly rather than end the program; set before anything logs.
    std::signal(SIGPIPE, SIG_IGN);

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
