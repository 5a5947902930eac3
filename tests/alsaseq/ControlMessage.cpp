/*
 * Builds, frames and reads messages made of little-endian words and length-prefixed blocks. Adding
 * appends to the body, while taking moves a read position that must never pass the body's end,
 * since the bytes left are found by unsigned subtraction. Sending puts the body's length in front;
 * receiving checks that length and the type before it hands a message out. Fields are checked
 * later, as each is taken.
 */
#include "alsaseq/ControlMessage.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr size_t headerSize = 5;                // type and request number
constexpr size_t maxMessageSize = 64u << 20;    // far beyond any test's MIDI
constexpr int restOfMessageTimeoutMs = 10000;   // once a message has begun

// Lowest byte first, whatever the machine's own order: 258 becomes 2, 1, 0, 0.
void putWord(std::vector<unsigned char>& into, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        into.push_back(static_cast<unsigned char>(value >> shift));
}

uint32_t getWord(const unsigned char* from)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | from[i];
    return value;
}

// Also true when the peer hung up or the socket has an error, which poll reports unasked; the read
// that follows then finds out.
bool waitReadable(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    for (;;)
    {
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

bool readFully(int fd, unsigned char* into, size_t size, int firstTimeoutMs)
{
    size_t done = 0;
    while (done < size)
    {
        // The caller's timeout applies only until the first byte; each later wait has the fixed
        // limit, so a sender that stops halfway cannot block the reader for good.
        if (!waitReadable(fd, done == 0 ? firstTimeoutMs : restOfMessageTimeoutMs))
            return false;
        const auto n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

ControlMessage::ControlMessage(Type type, uint32_t request)
{
    body.push_back(static_cast<unsigned char>(type));
    putWord(body, request);
}

void ControlMessage::setRequest(uint32_t request)
{
    // Overwrites bytes 1 to 4 in place, so fields already added after them stay as they are.
    for (size_t i = 0; i < 4; ++i)
        body[1 + i] = static_cast<unsigned char>(request >> (8 * i));
}

uint32_t ControlMessage::request() const
{
    return getWord(body.data() + 1);
}

ControlMessage& ControlMessage::addNumber(int32_t value)
{
    // Negative results survive the cast: -22 travels as ea ff ff ff, and takeNumber casts it back.
    putWord(body, static_cast<uint32_t>(value));
    return *this;
}

ControlMessage& ControlMessage::addText(const std::string& text)
{
    addLength(text.size());
    body.insert(body.end(), text.begin(), text.end());
    return *this;
}

ControlMessage& ControlMessage::addBytes(const std::vector<unsigned char>& bytes)
{
    addLength(bytes.size());
    body.insert(body.end(), bytes.begin(), bytes.end());
    return *this;
}

bool ControlMessage::takeNumber(int32_t& value)
{
    if (body.size() - readPosition < 4)
        return false;
    value = static_cast<int32_t>(getWord(body.data() + readPosition));
    readPosition += 4;
    return true;
}

bool ControlMessage::takeText(std::string& text)
{
    size_t length = 0;
    if (!takeLength(length))
        return false;
    const auto* start = body.data() + readPosition;
    text.assign(start, start + length);
    readPosition += length;
    return true;
}

bool ControlMessage::takeBytes(std::vector<unsigned char>& bytes)
{
    size_t length = 0;
    if (!takeLength(length))
        return false;
    const auto start = body.begin() + static_cast<std::ptrdiff_t>(readPosition);
    bytes.assign(start, start + static_cast<std::ptrdiff_t>(length));
    readPosition += length;
    return true;
}

void ControlMessage::addLength(size_t length)
{
    putWord(body, static_cast<uint32_t>(length));
}

// For the text "abc" in a 12-byte body, reading starts at 5, the length word moves it to 9, and 3
// fits in the 3 bytes left; a length of 4 would be refused. After such a refusal the position is
// already past the length word, so the message should not be read further.
bool ControlMessage::takeLength(size_t& length)
{
    if (body.size() - readPosition < 4)
        return false;
    length = getWord(body.data() + readPosition);
    readPosition += 4;
    return length <= body.size() - readPosition;
}

bool ControlMessage::sendTo(int fd) const
{
    std::vector<unsigned char> frame;
    putWord(frame, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());

    size_t done = 0;
    while (done < frame.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which would
        // by default end the process. A short send is continued from where it stopped.
        const auto n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<ControlMessage> ControlMessage::receiveFrom(int fd, int timeoutMs)
{
    unsigned char lengthBytes[4];
    if (!readFully(fd, lengthBytes, sizeof lengthBytes, timeoutMs))
        return std::nullopt;
    const uint32_t length = getWord(lengthBytes);
    // The lower bound guarantees the bytes that type and request read; the upper one is checked
    // before any memory is reserved for the body.
    if (length < headerSize || length > maxMessageSize)
        return std::nullopt;

    ControlMessage message;
    message.body.resize(length);
    if (!readFully(fd, message.body.data(), length, restOfMessageTimeoutMs))
        return std::nullopt;
    // Relies on hello and bytes being the first and last types; a type added outside them would be
    // rejected here.
    if (message.body[0] < static_cast<unsigned char>(Type::hello) || message.body[0] > static_cast<unsigned char>(Type::bytes))
        return std::nullopt;
    return message;
}
