// A small program for the stand-in's own tests, run with the stand-in preloaded: it prints
// the MIDI devices JUCE lists, then passes everything that reaches the first input on to
// the first output, until its standard input closes.

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdio>
#include <unistd.h>

namespace
{
class Thru : public juce::MidiInputCallback
{
public:
    explicit Thru(juce::MidiOutput& o) : output(o) {}

    void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& message) override
    {
        output.sendMessageNow(message);
    }

private:
    juce::MidiOutput& output;
};

void printList(const char* kind, const juce::Array<juce::MidiDeviceInfo>& devices)
{
    for (const auto& device : devices)
        std::printf("%s: %s\n", kind, device.name.toRawUTF8());
}
} // namespace

int main()
{
    printList("input", juce::MidiInput::getAvailableDevices());
    printList("output", juce::MidiOutput::getAvailableDevices());

    auto output = juce::MidiOutput::openDevice(juce::MidiOutput::getAvailableDevices()[0].identifier);
    if (output == nullptr)
        return 1;
    Thru thru(*output);
    auto input = juce::MidiInput::openDevice(juce::MidiInput::getAvailableDevices()[0].identifier, &thru);
    if (input == nullptr)
        return 1;
    input->start();
    std::printf("passing on\n");
    std::fflush(stdout);

    char ignored = 0;
    while (read(0, &ignored, 1) > 0)
    {
    }
    input->stop();
    return 0;
}
