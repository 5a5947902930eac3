#include "net/BroadcastSocket.h"
#include "net/NonBlockingSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace
{
#ifdef MSG_NOSIGNAL
// Linux has no SO_NOSIGPIPE: each write asks for no broken-pipe signal instead.
constexpr int noSignalFlag = MSG_NOSIGNAL;
#else
constexpr int noSignalFlag = 0;
#endif

// The connect's wait, when it can be aborted, is cut into slices of this length.
constexpr int abortCheckIntervalMs = 100;

// A peer that vanishes without closing (asleep, off the network, without power) answers
// nothing: after a second of silence the connection is probed every second, and the system
// gives it up once the peer has acknowledged nothing for 13 s, probes and data alike. A live
// peer answers the probes; and on a near network, where the first resend waits the shortest
// 200 ms, the 13 s still take in the answer to a lost segment's sixth resend, at 12.6 s.
constexpr int keepAliveIdleSeconds = 1;
constexpr int keepAliveIntervalSeconds = 1;
constexpr int keepAliveProbes = 12;
constexpr int unacknowledgedLimitMs = 13000;

bool setIntOption(int handle, int level, int option, int value)
{
    return setsockopt(handle, level, option, &value, static_cast<socklen_t>(sizeof value)) == 0;
}

juce::String dottedForm(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return juce::String(text);
}

// The kernel's arrival stamp of a received datagram; the clock's epoch when it has none.
std::chrono::system_clock::time_point arrivalOf(msghdr& message)
{
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry))
    {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_TIMESTAMP)
            continue;
        timeval stamp;
        std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
        return std::chrono::system_clock::time_point(std::chrono::seconds(stamp.tv_sec)
                                                     + std::chrono::microseconds(stamp.tv_usec));
    }
    return {};
}
} // namespace

namespace SocketHelpers
{
static void setSocketBlockingState(int handle, bool shouldBlock);

static bool resetSocketOptions(int handle)
{
    if (handle <= 0)
        return false;

    return setIntOption(handle, SOL_SOCKET, SO_RCVBUF, 65536)
        && setIntOption(handle, SOL_SOCKET, SO_SNDBUF, 65536)
        && setIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
}

static int readSocket(int handle, void* buffer, int maxBytes)
{
    ssize_t count;
    do
        count = ::read(handle, buffer, static_cast<size_t>(maxBytes));
    while (count < 0 && errno == EINTR);

    // end of stream counts as a failure, so the caller drops the connection
    return count > 0 ? static_cast<int>(count) : -1;
}

// pendingError, when given, receives the error that the wait took from the socket (0 for none):
// reading it clears it there.
static int waitForReadiness(int handle, bool forReading, int timeoutMs, int* pendingError = nullptr)
{
    if (handle < 0 || handle >= FD_SETSIZE)
        return -1;

    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_SET(handle, &readSet);
    FD_SET(handle, &writeSet);

    for (;;)
    {
        // rebuilt for every attempt: Linux's select leaves only the time not yet spent in it
        timeval limit {};
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_usec = (timeoutMs % 1000) * 1000;

        const int result = select(handle + 1, forReading ? &readSet : nullptr,
                                  forReading ? nullptr : &writeSet, nullptr, &limit);
        if (result >= 0)
            break;
        if (errno != EINTR)
            return -1;
    }

    int error = 0;
    auto length = static_cast<socklen_t>(sizeof error);
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    if (pendingError != nullptr)
        *pendingError = error;
    if (error != 0)
        return -1;

    return FD_ISSET(handle, forReading ? &readSet : &writeSet) ? 1 : 0;
}

// True once the system has ended the connection (reset, or given up on the peer); a socket
// error on a connection that is still up is a passing one, such as a router's unreachable.
static bool connectionEnded(int handle)
{
    tcp_info info {};
    auto length = static_cast<socklen_t>(sizeof info);
    return getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Lets the system notice a peer that vanished, rather than wait for it for good.
static void setVanishedPeerLimits(int handle)
{
    setIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveIdleSeconds);
    setIntOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveIntervalSeconds);
    setIntOption(handle, IPPROTO_TCP, TCP_KEEPCNT, keepAliveProbes);
    setIntOption(handle, IPPROTO_TCP, TCP_USER_TIMEOUT, unacknowledgedLimitMs);
}

static bool bindSocketToPort(int handle, int port)
{
    if (handle <= 0)
        return false;

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));

    return bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}
} // namespace SocketHelpers

namespace
{
// Without shouldAbort, one wait for the whole limit. With it, slices measured against a
// clock, so that a thread asked to stop gives up within a slice instead of the whole limit.
int waitForConnection(int handle, int timeoutMs, const std::function<bool()>& shouldAbort)
{
    if (! shouldAbort)
        return SocketHelpers::waitForReadiness(handle, false, timeoutMs);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    for (;;)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const auto slice = static_cast<int>(std::clamp<decltype(left)>(left, 0, abortCheckIntervalMs));

        const int result = SocketHelpers::waitForReadiness(handle, false, slice);
        if (result != 0 || Clock::now() >= deadline || shouldAbort())
            return result;
    }
}
} // namespace

namespace SocketHelpers
{
static bool connectSocket(int& handle, const juce::String& host, int port, int timeoutMs,
                          const std::function<bool()>& shouldAbort = nullptr)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* info = nullptr;
    if (getaddrinfo(host.toRawUTF8(), std::to_string(port).c_str(), &hints, &info) != 0)
        return false;

    handle = socket(info->ai_family, info->ai_socktype, 0);
    if (handle < 0)
    {
        freeaddrinfo(info);
        return false;
    }

    setSocketBlockingState(handle, false);

    const int result = ::connect(handle, info->ai_addr, info->ai_addrlen);
    const int connectError = errno;
    freeaddrinfo(info);
    errno = connectError; // the caller sees connect's error, whatever the release did

    if (result != 0
        && (connectError != EINPROGRESS || waitForConnection(handle, timeoutMs, shouldAbort) != 1))
    {
        setSocketBlockingState(handle, true);
        return false;
    }

    setSocketBlockingState(handle, true);
    resetSocketOptions(handle);
    return true;
}

static void setSocketBlockingState(int handle, bool shouldBlock)
{
    const int flags = fcntl(handle, F_GETFL);
    if (flags == -1)
        return;

    fcntl(handle, F_SETFL, shouldBlock ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}
} // namespace SocketHelpers

//==============================================================================
NonBlockingSocket::NonBlockingSocket() = default;

NonBlockingSocket::~NonBlockingSocket()
{
    close();
}

bool NonBlockingSocket::connect(const juce::String& host, int port, int timeoutMs,
                                const std::function<bool()>& shouldAbort)
{
    if (connected)
        close();

    hostName = host;
    portNumber = port;

    connected = SocketHelpers::connectSocket(handle, host, port, timeoutMs, shouldAbort);
    if (! connected || ! SocketHelpers::resetSocketOptions(handle))
    {
        close();
        return false;
    }

    SocketHelpers::setSocketBlockingState(handle, false);

#ifdef SO_NOSIGPIPE
    setIntOption(handle, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
    // without them the connection still relays; it only waits for a vanished peer for good
    SocketHelpers::setVanishedPeerLimits(handle);

    return true;
}

int NonBlockingSocket::read(void* buffer, int maxBytes)
{
    if (! connected)
        return -1;

    const int errorBefore = errno;
    errno = 0;
    const int count = SocketHelpers::readSocket(handle, buffer, maxBytes);
    // the end of a connection that the system ended: the reason, if a wait took it
    if (count == -1 && errno == 0)
        errno = takenError != 0 && SocketHelpers::connectionEnded(handle) ? takenError : errorBefore;
    return count;
}

int NonBlockingSocket::write(const void* buffer, int length)
{
    if (! connected)
        return -1;

    ssize_t count;
    do
        count = send(handle, buffer, static_cast<size_t>(length), noSignalFlag);
    while (count < 0 && errno == EINTR);

    return static_cast<int>(count);
}

int NonBlockingSocket::waitUntilReady(bool forReading, int timeoutMs) const
{
    if (! connected)
        return -1;

    // The error with which the system ends a connection is read, and cleared, by whichever
    // wait comes first; the read that then finds the end of the stream reports it. Whether
    // the error ended the connection is asked then: a wait woken by it can come before the
    // system marks the connection closed.
    int error = 0;
    const int result = SocketHelpers::waitForReadiness(handle, forReading, timeoutMs, &error);
    if (error != 0)
        takenError = error;
    return result;
}

void NonBlockingSocket::close()
{
    connected = false;

    if (handle != -1)
        ::close(handle);

    hostName = juce::String();
    portNumber = 0;
    handle = -1;
    takenError = 0;
}

//==============================================================================
BroadcastSocket::BroadcastSocket(int port)
{
    readyForUse = true;

    char name[255];
    if (gethostname(name, sizeof name) == 0)
    {
        name[sizeof name - 1] = 0;
        hostName = juce::String::fromUTF8(name);

        // the machine's own address is the last one the look-up lists
        if (const hostent* entry = gethostbyname(name))
        {
            for (char** address = entry->h_addr_list; *address != nullptr; ++address)
            {
                in_addr ipv4;
                std::memcpy(&ipv4, *address, sizeof ipv4);
                localAddress = dottedForm(ipv4);
            }
        }
    }

    listenPort = port;
    retryBind();
}

BroadcastSocket::~BroadcastSocket()
{
    readyForUse = false;

    if (handle != -1)
        ::close(handle);

    hostName = juce::String();
    portNumber = 0;
    handle = -1;
}

int BroadcastSocket::waitUntilReady(bool forReading, int timeoutMs) const
{
    if (! readyForUse)
        return -1;

    return SocketHelpers::waitForReadiness(handle, forReading, timeoutMs);
}

bool BroadcastSocket::retryBind()
{
    if (socketError == 0)
        return true;

    if (handle == -1)
    {
        handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (handle == -1)
        {
            socketError = errno;
            return false;
        }
        SocketHelpers::setSocketBlockingState(handle, false);
        // the kernel stamps each datagram with its arrival; the only option the listener sets
        setIntOption(handle, SOL_SOCKET, SO_TIMESTAMP, 1);
    }

    errno = 0;
    const bool bound = SocketHelpers::bindSocketToPort(handle, listenPort);
    // a descriptor the helper refuses leaves no error number of its own
    socketError = bound ? 0 : (errno != 0 ? errno : EBADF);
    return bound;
}

int BroadcastSocket::readfrom(void* buffer, int maxBytes)
{
    sockaddr_storage sender;
    static_assert(sizeof sender == 128, "the sender's address area is 128 bytes");
    iovec data { buffer, static_cast<size_t>(maxBytes) };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];

    msghdr message {};
    message.msg_name = &sender;
    message.msg_namelen = static_cast<socklen_t>(sizeof sender);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    const auto count = recvmsg(handle, &message, 0);
    if (count <= 0)
        return static_cast<int>(count);

    sockaddr_in ipv4;
    std::memcpy(&ipv4, &sender, sizeof ipv4);
    hostName = dottedForm(ipv4.sin_addr);
    portNumber = ntohs(ipv4.sin_port);
    arrivalTime = arrivalOf(message);
    return static_cast<int>(count);
}
