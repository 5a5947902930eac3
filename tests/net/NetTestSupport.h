#pragma once

// Real loopback peers and namespace set-up for the transport's tests. Everything that
// changes routes, packet filters, mounts or the host name needs the test's own
// namespaces (tests/isolate.sh) and refuses to run outside them.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace nettest
{
// A descriptor owned by the test, closed when it goes.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int descriptor) : fd(descriptor) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(std::exchange(other.fd, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd; }
    void reset(int descriptor = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = descriptor;
    }

private:
    int fd = -1;
};

inline sockaddr_in ipv4Address(const char* address, int port)
{
    sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

inline int localPort(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline Fd boundSocket(int type, const char* address, int port)
{
    Fd fd(socket(AF_INET, type, 0));
    const auto local = ipv4Address(address, port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return Fd();
    return fd;
}

inline int intOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, option, &value, &length);
    return value;
}

inline bool isNonBlocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

inline void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline bool pollFor(int fd, short events, int timeoutMs)
{
    pollfd entry { fd, events, 0 };
    return poll(&entry, 1, timeoutMs) == 1;
}

// A TCP listener on a loopback address and a port the system picks.
class TcpListener
{
public:
    explicit TcpListener(const char* address = "127.0.0.1", int backlog = 8)
        : fd(boundSocket(SOCK_STREAM, address, 0)), host(address)
    {
        listen(fd.get(), backlog);
    }

    int port() const { return localPort(fd.get()); }
    const char* address() const { return host; }
    int descriptor() const { return fd.get(); }

    // Waits up to timeoutMs for the next connection.
    Fd accept(int timeoutMs = 5000) const
    {
        if (! pollFor(fd.get(), POLLIN, timeoutMs))
            return Fd();
        return Fd(::accept(fd.get(), nullptr, nullptr));
    }

private:
    Fd fd;
    const char* host;
};

// A blocking client connection made by the test itself.
inline Fd connectTo(const char* address, int port)
{
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    const auto peer = ipv4Address(address, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        return Fd();
    return fd;
}

struct ConnectedPair
{
    Fd client;
    Fd server;
};

inline ConnectedPair connectedPair()
{
    TcpListener listener;
    ConnectedPair pair;
    pair.client = connectTo(listener.address(), listener.port());
    pair.server = listener.accept();
    return pair;
}

// Closes with a zero linger time, so that the peer gets a reset instead of an end of stream.
inline void resetConnection(Fd& fd)
{
    const linger abortive { 1, 0 };
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    fd.reset();
}

// A port on 127.0.0.1 that is held (so nobody else takes it) but not listened on, so a
// connection to it is refused.
class RefusingPort
{
public:
    RefusingPort() : fd(boundSocket(SOCK_STREAM, "127.0.0.1", 0)) {}
    int port() const { return localPort(fd.get()); }

private:
    Fd fd;
};

// A listener whose accept queue is full: the system drops further connection requests
// without an answer, so a connect to it neither succeeds nor is refused.
class SilentPeer
{
public:
    SilentPeer() : listener("127.0.0.1", 0)
    {
        for (int attempt = 0; attempt < 16; ++attempt)
        {
            Fd client(socket(AF_INET, SOCK_STREAM, 0));
            setNonBlocking(client.get());
            const auto peer = ipv4Address(listener.address(), listener.port());
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            if (! pollFor(client.get(), POLLOUT, 500))
            {
                queueFull = true;
                return;
            }
            queued.push_back(std::move(client));
        }
    }

    bool ready() const { return queueFull; }
    int port() const { return listener.port(); }

private:
    TcpListener listener;
    std::vector<Fd> queued;
    bool queueFull = false;
};

inline int openDescriptorCount()
{
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd"))
    {
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(folder);
    }
    return count;
}

// The descriptor of this process whose socket is bound to the given local address; -1 if none.
inline int descriptorBoundTo(const sockaddr_in& wanted)
{
    for (int fd = 0; fd < 1024; ++fd)
    {
        sockaddr_in address {};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
            && address.sin_family == AF_INET && address.sin_port == wanted.sin_port
            && address.sin_addr.s_addr == wanted.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

inline sockaddr_in peerAddress(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

inline std::string namespaceOf(const std::string& process, const char* kind)
{
    char link[64] = {};
    const auto length = readlink(("/proc/" + process + "/ns/" + kind).c_str(), link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

// True when the test runs in network, mount and host-name namespaces that its parent
// (ctest, which started tests/isolate.sh) does not share, and no link but the loopback
// leaves its network namespace.
inline bool inOwnNamespaces()
{
    const std::string parent = std::to_string(getppid());
    for (const char* kind : { "net", "mnt", "uts" })
    {
        const std::string mine = namespaceOf("self", kind);
        if (mine.empty() || mine == namespaceOf(parent, kind))
            return false;
    }

    bool onlyLoopback = true;
    if (struct if_nameindex* links = if_nameindex())
    {
        for (const struct if_nameindex* link = links; link->if_index != 0; ++link)
            onlyLoopback = onlyLoopback && std::string(link->if_name) == "lo";
        if_freenameindex(links);
    }
    return onlyLoopback;
}

inline bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

inline void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path) << contents;
}

// Replaces a system file for this namespace alone (the mount namespace is private).
inline bool overlayFile(const std::string& target, const std::string& contents)
{
    const std::string source = "/run/zorv-net-" + std::to_string(std::hash<std::string>()(target));
    writeFile(source, contents);
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Name look-ups stay on this machine: the resolver asks 127.0.0.1, where nothing answers.
inline bool keepNameLookupsLocal()
{
    return overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
}

// A counter of this namespace's /proc/net/snmp, e.g. ("Icmp", "InDestUnreachs").
inline long snmpCounter(const std::string& group, const std::string& name)
{
    std::ifstream file("/proc/net/snmp");
    std::string header;
    std::string values;
    while (std::getline(file, header) && std::getline(file, values))
    {
        std::istringstream names(header);
        std::istringstream numbers(values);
        std::string key;
        std::string number;
        names >> key;
        numbers >> number;
        if (key != group + ":")
            continue;
        while (names >> key && numbers >> number)
            if (key == name)
                return std::stol(number);
    }
    return -1;
}

// From now on every segment the connected socket sends meets host-unreachable, as from a
// router that lost its way to the peer. On an established connection that is a soft error,
// held for SO_ERROR while the socket is not readable, and TCP tries on. Sends a byte and
// waits until the error has come back.
inline bool meetHostUnreachable(int fd)
{
    const auto port = std::to_string(localPort(fd));
    if (! run("nft add table ip zorvtest"
              " && nft add chain ip zorvtest out '{ type filter hook output priority 0; }'"
              " && nft add rule ip zorvtest out tcp sport " + port
              + " reject with icmp type host-unreachable"))
        return false;

    const long before = snmpCounter("Icmp", "InDestUnreachs");
    if (send(fd, "x", 1, MSG_NOSIGNAL) != 1)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (snmpCounter("Icmp", "InDestUnreachs") == before)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(2000);
    }
    return ! pollFor(fd, POLLIN, 0);
}

// A handler that does nothing and asks for no restart, so the signal interrupts a
// blocking call on the thread it is sent to.
inline void installInterruptingHandler(int signalNumber)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signalNumber, &action, nullptr);
}

class Stopwatch
{
public:
    long elapsedMs() const
    {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
} // namespace nettest
