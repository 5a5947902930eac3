/*
 * Plays the relay's peer over plain sockets: one UDP socket for announcements, one TCP listener
 * and at most one accepted connection. A test normally announces, accepts, then sends and receives
 * on that connection; announceUntilAccepted joins the first two steps. Waits go through poll with
 * a time limit, and the loops recompute what is left of it on each pass. A descriptor of -1 means
 * closed, which the waiting and closing methods check first.
 */
#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
sockaddr_in addressOf(const std::string& dotted, uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, dotted.c_str(), &address.sin_addr);
    return address;
}

// A closed or reset connection also counts as readable, so the recv that follows must handle zero
// and errors.
bool readable(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    return poll(&p, 1, timeoutMs) > 0;
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a passed deadline gives 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
} // namespace

ScriptedPeer::ScriptedPeer(const std::string& address, bool listen)
    : ownAddress(address)
{
    datagrams = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose the port, while the bound address makes datagrams come from
    // this peer's own address.
    auto own = addressOf(address, 0);
    bind(datagrams, reinterpret_cast<sockaddr*>(&own), sizeof own);

    if (!listen)
        return;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    auto relayPort = addressOf(address, 5646);
    // After a failure listener is -1, so listening() is false and accept returns at once.
    if (bind(listener, reinterpret_cast<sockaddr*>(&relayPort), sizeof relayPort) != 0 || ::listen(listener, 4) != 0)
        stopListening();
}

ScriptedPeer::~ScriptedPeer()
{
    close();
    for (const int fd : queued)
        ::close(fd);
    stopListening();
    if (datagrams >= 0)
        ::close(datagrams);
}

bool ScriptedPeer::announce(const std::string& payload, const std::string& to) const
{
    auto target = addressOf(to, 5645);
    return sendto(datagrams, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target)
        == static_cast<ssize_t>(payload.size());
}

bool ScriptedPeer::accept(int timeoutMs)
{
    if (listener < 0 || !readable(listener, timeoutMs))
        return false;
    // A new connection replaces the one before it, which is closed here.
    close();
    connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // a MIDI peer sends each message as it comes
    const int yes = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return connection >= 0;
}

bool ScriptedPeer::announceUntilAccepted(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Each round waits up to 200 ms for the connection, so the call can overrun its limit by about
    // that much.
    while (std::chrono::steady_clock::now() < deadline)
        if (announce() && accept(200))
            return true;
    return false;
}

bool ScriptedPeer::send(const std::vector<uint8_t>& bytes) const
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL turns sending on a closed connection into an error instead of a SIGPIPE,
        // which would end the test process.
        const auto n = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> ScriptedPeer::receive(size_t count, int timeoutMs)
{
    std::vector<uint8_t> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t chunk[65536];
    while (connection >= 0 && received.size() < count && readable(connection, remainingMs(deadline)))
    {
        // Asking for no more than is still missing leaves later bytes in the socket for the next
        // call.
        const auto n = ::recv(connection, chunk, std::min(sizeof chunk, count - received.size()), 0);
        if (n <= 0)
            break;
        received.insert(received.end(), chunk, chunk + n);
    }
    return received;
}

bool ScriptedPeer::waitForClose(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t chunk[4096];
    while (connection >= 0 && readable(connection, remainingMs(deadline)))
    {
        const auto n = ::recv(connection, chunk, sizeof chunk, 0);
        // A reset counts as a close too; connection stays set until close() is called.
        if (n == 0 || (n < 0 && errno != EINTR))
            return true;
    }
    return false;
}

void ScriptedPeer::close(bool reset)
{
    if (connection < 0)
        return;
    if (reset)
    {
        // Lingering for zero seconds makes the close drop unsent data and send a reset.
        const linger abortive { 1, 0 };
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(connection);
    connection = -1;
}

void ScriptedPeer::stopListening()
{
    if (listener >= 0)
        ::close(listener);
    listener = -1;
}

// Opens non-blocking connections to the own listener without accepting them. While the queue has
// room, a connect completes and poll reports the socket writable; once 500 ms pass without an
// answer, the queue is full. The sockets stay in queued until the destructor, and a later accept
// would take one of these connections first.
bool ScriptedPeer::stopAnswering()
{
    for (int attempt = 0; listener >= 0 && attempt < 64; ++attempt)
    {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        auto target = addressOf(ownAddress, 5646);
        ::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
        queued.push_back(client);
        pollfd p { client, POLLOUT, 0 };
        if (poll(&p, 1, 500) == 0)
            return true;
    }
    return false;
}
