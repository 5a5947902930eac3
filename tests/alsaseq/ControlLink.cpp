/*
 * Joins the process's sequencer to a test over a Unix socket, with a handshake on the opening
 * thread and a detached thread afterwards. In both phases a command is received, applied to the
 * sequencer and answered under its own request number. One mutex covers making and undoing the
 * link, the other covers the descriptor and keeps outgoing messages whole. Where both are needed,
 * connecting is locked before writing.
 */
#include "alsaseq/ControlLink.h"

#include "alsaseq/Sequencer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
// Limits the wait for each handshake command, not the handshake as a whole.
constexpr int handshakeTimeoutMs = 10000;

int connectTo(const char* path)
{
    sockaddr_un where {};
    // The closing zero needs a place too: with Linux's 108-byte sun_path, 107 characters is the
    // longest path accepted. The strcpy below relies on this check.
    if (std::strlen(path) >= sizeof where.sun_path)
        return -1;
    where.sun_family = AF_UNIX;
    std::strcpy(where.sun_path, path);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

VirtualDevice::Kind kindFrom(int32_t number)
{
    return static_cast<VirtualDevice::Kind>(number);
}

// Must pass before kindFrom is used; it relies on input and both being the lowest and highest
// kinds.
bool isKind(int32_t number)
{
    return number >= static_cast<int32_t>(VirtualDevice::Kind::input) && number <= static_cast<int32_t>(VirtualDevice::Kind::both);
}
} // namespace

ControlLink& ControlLink::instance()
{
    static auto* link = new ControlLink(Sequencer::instance());
    return *link;
}

ControlLink::ControlLink(Sequencer& s)
    : sequencer(s)
{
    sequencer.setDeviceOutput([this](const std::string& device, const std::vector<unsigned char>& bytes) {
        sendBytes(device, bytes);
    });
}

void ControlLink::connectIfWanted()
{
    // Held through the whole handshake, so a second opener waits and then finds the link already
    // made.
    const std::lock_guard<std::mutex> guard(connecting);
    const char* path = std::getenv(ControlMessage::socketVariable);
    if (linked || path == nullptr || *path == '\0')
        return;

    const int fd = connectTo(path);
    if (fd < 0)
        return;
    {
        // Set before the handshake, because reply sends through this member and fails while it is
        // -1.
        const std::lock_guard<std::mutex> writer(writing);
        connection = fd;
    }
    if (!ControlMessage(ControlMessage::Type::hello, 0).addNumber(getpid()).sendTo(fd) || !takeInitialDevices(fd))
    {
        // linked is still false, so a later call tries again with a new socket.
        letGo();
        return;
    }
    linked = true;
    // connecting is still locked here, so a test that leaves at once cannot have its link undone
    // before this call returns.
    std::thread([this, fd] { serve(fd); }).detach();
}

// Applies the test's commands until it says that every device plugged so far has been sent.
bool ControlLink::takeInitialDevices(int fd)
{
    for (;;)
    {
        auto command = ControlMessage::receiveFrom(fd, handshakeTimeoutMs);
        if (!command)
            return false;
        if (command->type() == ControlMessage::Type::ready)
            return reply(ControlMessage(ControlMessage::Type::reply, command->request()).addNumber(0));
        // A command that fails still gets its negative result sent; only a reply that cannot be
        // sent ends the handshake.
        if (!reply(apply(*command)))
            return false;
    }
}

void ControlLink::serve(int fd)
{
    for (;;)
    {
        auto command = ControlMessage::receiveFrom(fd, -1);
        if (!command)
            break;
        if (command->type() == ControlMessage::Type::bye)
        {
            const std::lock_guard<std::mutex> guard(connecting);
            // Done before the reply, so the test knows on receiving it that its devices are gone.
            sequencer.unplugAllDevices();
            linked = false;
            reply(ControlMessage(ControlMessage::Type::reply, command->request()).addNumber(0));
            letGo();
            return;
        }
        if (!reply(apply(*command)))
            break;
    }
    // The connection ended without a bye: the same cleanup, with nobody to answer.
    const std::lock_guard<std::mutex> guard(connecting);
    sequencer.unplugAllDevices();
    linked = false;
    letGo();
}

// The name comes first in each command handled here, and the other fields must be taken in the
// order they were added. A missing field, an unknown kind or an unhandled type leaves the result
// at -EINVAL.
ControlMessage ControlLink::apply(ControlMessage& command)
{
    std::string name;
    int32_t result = -EINVAL;
    if (command.takeText(name))
    {
        int32_t kind = 0;
        std::vector<unsigned char> bytes;
        switch (command.type())
        {
        case ControlMessage::Type::plug:
            if (command.takeNumber(kind) && isKind(kind))
                result = sequencer.plugDevice(name, kindFrom(kind));
            break;
        case ControlMessage::Type::unplug:
            result = sequencer.unplugDevice(name);
            break;
        case ControlMessage::Type::feed:
            if (command.takeBytes(bytes))
                result = sequencer.feedDevice(name, bytes);
            break;
        case ControlMessage::Type::connections:
            result = sequencer.connectionsOf(name);
            break;
        default:
            break;
        }
    }
    return std::move(ControlMessage(ControlMessage::Type::reply, command.request()).addNumber(result));
}

bool ControlLink::reply(const ControlMessage& message)
{
    const std::lock_guard<std::mutex> writer(writing);
    return connection >= 0 && message.sendTo(connection);
}

void ControlLink::sendBytes(const std::string& device, const std::vector<unsigned char>& bytes)
{
    const std::lock_guard<std::mutex> writer(writing);
    if (connection >= 0)
        ControlMessage(ControlMessage::Type::bytes, 0).addText(device).addBytes(bytes).sendTo(connection);
}

void ControlLink::letGo()
{
    // Closing under the lock keeps a sender from using a descriptor number that has since been
    // given to something else.
    const std::lock_guard<std::mutex> writer(writing);
    if (connection >= 0)
        close(connection);
    connection = -1;
}
