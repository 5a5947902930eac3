/*
 * Runs a Unix socket server that passes a test's calls on to every connected process as numbered
 * commands and gathers what comes back. A call registers its request under the lock, sends the
 * command after letting go of it, and sleeps until the targeted links have replied, died or run
 * out of time. A single server thread accepts links, files their replies and device output in the
 * shared maps, and wakes the sleepers. Links are shared pointers, so a call may go on using one
 * that the server thread has just dropped.
 */
#include "alsaseq/SequencerControl.h"

#include "alsaseq/ControlMessage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// Covers a whole request, however many links it went to.
constexpr int replyTimeoutMs = 20000;
constexpr int helloTimeoutMs = 10000;

using Lock = std::unique_lock<std::mutex>;

int listenAt(const std::string& path)
{
    sockaddr_un where {};
    // The terminating null needs room too, so a path exactly as long as sun_path is already
    // refused.
    if (path.size() >= sizeof where.sun_path)
        return -1;
    where.sun_family = AF_UNIX;
    std::strcpy(where.sun_path, path.c_str());

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || listen(fd, 16) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// The sanitizer runtime goes first because AddressSanitizer expects to come ahead of other
// libraries in the preload list.
std::string preloadList()
{
    const std::string runtime = ZORV_SANITIZER_RUNTIME;
    return runtime.empty() ? ZORV_ALSASEQ_LIBRARY : runtime + ":" + ZORV_ALSASEQ_LIBRARY;
}
} // namespace

// One connected stand-in, that is one process.
struct SequencerControl::Link
{
    explicit Link(int socket) : fd(socket) {}

    // Keeps commands from different threads from mixing on the socket, and keeps the descriptor
    // from being closed in the middle of a send.
    std::mutex writing;
    int fd;                               // guarded by writing; closed only by the server thread
    bool alive = true;                    // the rest is guarded by the controller's lock
    std::map<uint32_t, int32_t> replies;
    // Requests a caller is still waiting on; a reply to any other number is discarded, so late
    // ones do not pile up.
    std::vector<uint32_t> awaited;
};

// The links a request went to, taken together with the change it makes, so that a stand-in
// connecting meanwhile gets the change exactly once: with its initial devices or as a command.
struct SequencerControl::Request
{
    uint32_t number = 0;
    std::vector<std::shared_ptr<Link>> targets;
};

SequencerControl::SequencerControl()
    : socketPath(folder.child("control.sock")),
      listener(listenAt(socketPath)),
      wake(eventfd(0, EFD_CLOEXEC))
{
    // Started last, since run() uses the listener, the eventfd and the lock at once.
    server = std::thread([this] { run(); });
}

SequencerControl::~SequencerControl()
{
    // The farewell has to go out while the server thread still runs, because finishRequest relies
    // on it to collect the replies or notice the links closing.
    ControlMessage bye(ControlMessage::Type::bye, 0);
    Request request;
    {
        const Lock guard(lock);
        request = startRequest();
    }
    finishRequest(request, bye);

    // Makes the eventfd readable, which ends the poll in run() and lets the thread be joined.
    const uint64_t one = 1;
    (void) !write(wake, &one, sizeof one);
    server.join();

    // With the server thread gone nothing else touches the links. Dropped ones have already left
    // the list, so no descriptor is closed twice.
    for (const auto& link : links)
        close(link->fd);
    close(listener);
    close(wake);

    // Another controller may have put its own path there since; only this one's is removed.
    const char* current = std::getenv(ControlMessage::socketVariable);
    if (current != nullptr && socketPath == current)
        unsetenv(ControlMessage::socketVariable);
}

void SequencerControl::useInThisProcess() const
{
    setenv(ControlMessage::socketVariable, socketPath.c_str(), 1);
}

std::map<std::string, std::string> SequencerControl::childEnvironment() const
{
    return { { ControlMessage::socketVariable, socketPath }, { "LD_PRELOAD", preloadList() } };
}

bool SequencerControl::plug(const std::string& name, Device kind)
{
    ControlMessage command(ControlMessage::Type::plug, 0);
    command.addText(name).addNumber(static_cast<int32_t>(kind));
    Request request;
    {
        const Lock guard(lock);
        const auto taken = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == name; });
        if (taken != devices.end())
            return false;
        devices.emplace_back(name, kind);
        request = startRequest();
    }
    // With no process connected the results are empty and all_of is true, so plugging before the
    // application starts succeeds.
    const auto results = finishRequest(request, command);
    return std::all_of(results.begin(), results.end(), [](int32_t result) { return result >= 0; });
}

bool SequencerControl::unplug(const std::string& name)
{
    ControlMessage command(ControlMessage::Type::unplug, 0);
    command.addText(name);
    Request request;
    {
        const Lock guard(lock);
        const auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == name; });
        if (found == devices.end())
            return false;
        devices.erase(found);
        request = startRequest();
    }
    // The answers are waited for but not judged: the return value says only that the device was
    // listed.
    finishRequest(request, command);
    return true;
}

bool SequencerControl::feed(const std::string& name, const std::vector<unsigned char>& bytes)
{
    ControlMessage command(ControlMessage::Type::feed, 0);
    command.addText(name).addBytes(bytes);
    Request request;
    {
        const Lock guard(lock);
        request = startRequest();
    }
    const auto results = finishRequest(request, command);
    // Unlike plug, an empty result is a failure here, as bytes fed to nobody are not kept for
    // later.
    return !results.empty() && std::all_of(results.begin(), results.end(), [](int32_t result) { return result >= 0; });
}

std::vector<unsigned char> SequencerControl::bytesSentTo(const std::string& name) const
{
    const Lock guard(lock);
    const auto found = sent.find(name);
    return found != sent.end() ? found->second : std::vector<unsigned char> {};
}

bool SequencerControl::waitForBytesSentTo(const std::string& name, size_t count, int timeoutMs) const
{
    Lock guard(lock);
    // Bytes logged before the call count as well. If 9 are wanted and arrive 3 at a time, the wait
    // ends with the third message.
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        const auto found = sent.find(name);
        return found != sent.end() && found->second.size() >= count;
    });
}

bool SequencerControl::waitForConnections(const std::string& name, int count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // Nothing the server thread receives announces a new subscription, so the count is asked
        // for afresh each round, and at least once even with a zero timeout.
        if (connections(name) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int SequencerControl::connections(const std::string& name) const
{
    ControlMessage command(ControlMessage::Type::connections, 0);
    command.addText(name);
    Request request;
    {
        const Lock guard(lock);
        request = startRequest();
    }
    int32_t total = 0;
    for (const int32_t result : finishRequest(request, command))
        total += std::max(result, 0);
    return total;
}

SequencerControl::Request SequencerControl::startRequest() const
{
    Request request { nextRequest++, links };
    // Registered before the command is sent, or a quick reply would find nobody waiting and be
    // discarded.
    for (const auto& link : request.targets)
        link->awaited.push_back(request.number);
    return request;
}

// The results of the stand-ins that are still there to answer.
std::vector<int32_t> SequencerControl::finishRequest(const Request& request, ControlMessage& command) const
{
    command.setRequest(request.number);
    for (const auto& link : request.targets)
    {
        // Sending happens without the controller's lock, so a slow socket does not keep the server
        // thread from filing replies.
        const std::lock_guard<std::mutex> writer(link->writing);
        if (link->fd >= 0)
            command.sendTo(link->fd);
    }

    std::vector<int32_t> results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs);
    Lock guard(lock);
    for (const auto& link : request.targets)
    {
        // One deadline serves all links: after it has passed, the remaining ones are only checked,
        // not waited for.
        changed.wait_until(guard, deadline, [&] { return link->replies.count(request.number) != 0 || !link->alive; });
        // Looked up even when the link has died, so a reply that arrived before the connection
        // closed still counts.
        const auto reply = link->replies.find(request.number);
        if (reply != link->replies.end())
        {
            results.push_back(reply->second);
            link->replies.erase(reply);
        }
        link->awaited.erase(std::remove(link->awaited.begin(), link->awaited.end(), request.number), link->awaited.end());
    }
    return results;
}

void SequencerControl::run()
{
    for (;;)
    {
        std::vector<std::shared_ptr<Link>> current;
        {
            const Lock guard(lock);
            // Works on a copy, since accepting and dropping below change the list. A link accepted
            // in this round is first polled in the next.
            current = links;
        }
        // The order fixes the indices used below: 0 is the wake-up, 1 the listener, and link i
        // sits at i + 2.
        std::vector<pollfd> descriptors { { wake, POLLIN, 0 }, { listener, POLLIN, 0 } };
        for (const auto& link : current)
            descriptors.push_back({ link->fd, POLLIN, 0 });

        if (poll(descriptors.data(), descriptors.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (descriptors[0].revents != 0)
            return;
        if ((descriptors[1].revents & POLLIN) != 0)
            acceptLink();
        // A hang-up counts as well as data: the read then fails and the link is dropped.
        for (size_t i = 0; i < current.size(); ++i)
            if (descriptors[i + 2].revents != 0 && !readFrom(*current[i]))
                dropLink(current[i]);
    }
}

// A new stand-in first gets every device plugged so far, then is ready for commands.
void SequencerControl::acceptLink()
{
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Waited for without the lock, so a slow newcomer does not block callers that need it.
    const auto hello = ControlMessage::receiveFrom(fd, helloTimeoutMs);
    if (!hello || hello->type() != ControlMessage::Type::hello)
    {
        close(fd);
        return;
    }

    // Held from the first device until the link is listed, so no plug or unplug can fall between
    // the two.
    const Lock guard(lock);
    for (const auto& [name, kind] : devices)
        ControlMessage(ControlMessage::Type::plug, 0).addText(name).addNumber(static_cast<int32_t>(kind)).sendTo(fd);
    ControlMessage(ControlMessage::Type::ready, 0).sendTo(fd);
    links.push_back(std::make_shared<Link>(fd));
}

bool SequencerControl::readFrom(Link& link)
{
    // poll has already reported the socket, hence no waiting for a message to begin.
    auto message = ControlMessage::receiveFrom(link.fd, 0);
    if (!message)
        return false;

    int32_t result = 0;
    std::string name;
    std::vector<unsigned char> bytes;
    // False is kept for a failed receive; a message of another type or with missing fields is
    // ignored and the link stays.
    if (message->type() == ControlMessage::Type::reply && message->takeNumber(result))
    {
        const Lock guard(lock);
        const auto awaited = std::find(link.awaited.begin(), link.awaited.end(), message->request());
        if (awaited != link.awaited.end())
            link.replies[message->request()] = result;
        changed.notify_all();
    }
    else if (message->type() == ControlMessage::Type::bytes && message->takeText(name) && message->takeBytes(bytes))
    {
        const Lock guard(lock);
        // One log per device name, shared by all processes, in the order the server thread reads
        // their messages.
        auto& log = sent[name];
        log.insert(log.end(), bytes.begin(), bytes.end());
        changed.notify_all();
    }
    return true;
}

void SequencerControl::dropLink(const std::shared_ptr<Link>& link)
{
    {
        const Lock guard(lock);
        // Wakes callers waiting on this link, who then finish without its reply.
        link->alive = false;
        links.erase(std::remove(links.begin(), links.end(), link), links.end());
        changed.notify_all();
    }
    // Taken after the controller's lock is released, so the two are not held together. Setting the
    // descriptor to -1 makes finishRequest skip the link, as the system may soon reuse the old
    // number.
    const std::lock_guard<std::mutex> writer(link->writing);
    close(link->fd);
    link->fd = -1;
}
