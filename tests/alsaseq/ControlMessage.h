#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One message on the connection between a test's SequencerControl and the sequencer
// stand-in: a type, a request number that the reply repeats, and fields read back in the
// order they were added. On the wire a 4-byte length comes first; both ends check every
// length before they trust it.
class ControlMessage
{
public:
    enum class Type : uint8_t
    {
        hello = 1,   // stand-in -> test, on connecting: process id
        plug,        // test -> stand-in: name, kind
        unplug,      // name
        feed,        // name, bytes
        connections, // name
        ready,       // the devices plugged so far have all been sent
        bye,         // the test lets go: its devices go away
        reply,       // stand-in -> test: result (>= 0, or a negative errno value)
        bytes        // stand-in -> test: name, bytes the application sent to that device
    };

    // Names the control socket for the stand-in; only tests set it.
    static constexpr const char* socketVariable = "ZORV_ALSASEQ_CONTROL";

    ControlMessage(Type type, uint32_t request);
    void setRequest(uint32_t request);

    Type type() const { return static_cast<Type>(body[0]); }
    uint32_t request() const;

    ControlMessage& addNumber(int32_t value);
    ControlMessage& addText(const std::string& text);
    ControlMessage& addBytes(const std::vector<unsigned char>& bytes);

    bool takeNumber(int32_t& value);
    bool takeText(std::string& text);
    bool takeBytes(std::vector<unsigned char>& bytes);

    bool sendTo(int fd) const;
    // Waits up to timeoutMs (< 0: without end) for a message to start, then reads all of
    // it; nothing on the end of the connection, an error or a malformed message.
    static std::optional<ControlMessage> receiveFrom(int fd, int timeoutMs);

private:
    ControlMessage() = default;
    void addLength(size_t length);
    bool takeLength(size_t& length);

    std::vector<unsigned char> body; // type, request, fields
    size_t readPosition = 5;
};
