// A stand-in for the kernel's ALSA sequencer, for tests on machines without sound hardware.
// It defines the snd_seq_* calls that JUCE's Linux MIDI code makes (opening a client, ports
// and their capabilities, listing clients and ports, subscriptions, direct and buffered
// output, non-blocking input with a poll descriptor that is readable while an event waits)
// and keeps the sequencer's state in the process, as the kernel would for that process.
// Everything else comes from the real libasound, its MIDI byte codec included.
//
// The same objects come in two forms:
//  - zorv_alsaseq_linked, linked into a test executable: its definitions take the place of
//    libasound's for everything in that executable, JUCE included;
//  - libzorv_alsaseq.so, for LD_PRELOAD into another program such as ZorvTarvane.
// A test drives it through a SequencerControl: it plugs in and removes named virtual
// devices, feeds MIDI bytes into them and reads back what the application sent them. The
// stand-in connects to the control socket named by ZORV_ALSASEQ_CONTROL when the process
// first opens the sequencer; SequencerControl::useInThisProcess() or childEnvironment()
// set that variable, and nothing but a test does.

#include "alsaseq/ControlLink.h"
#include "alsaseq/SeqInfo.h"
#include "alsaseq/Sequencer.h"
#include "alsaseq/StoredEvent.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <string>

// What libasound keeps in user space for a handle: the kernel's part is the client.
struct _snd_seq
{
    int client = -1;
    int streams = 0;
    int mode = 0;
    std::string name;
    std::deque<StoredEvent> output; // buffered until drained
    size_t outputBytes = 0;
    StoredEvent current;            // the event the last input call handed out
};

namespace
{
// libasound's default size of a handle's output buffer.
constexpr size_t outputBufferSize = 16384;

Sequencer& sequencer()
{
    return Sequencer::instance();
}

snd_seq_addr_t address(int client, int port)
{
    return snd_seq_addr_t { static_cast<unsigned char>(client), static_cast<unsigned char>(port) };
}

snd_seq_port_subscribe_t route(const snd_seq_addr_t& sender, const snd_seq_addr_t& dest)
{
    snd_seq_port_subscribe_t subscription {};
    subscription.sender = sender;
    subscription.dest = dest;
    return subscription;
}
} // namespace

extern "C" {

int snd_seq_open(snd_seq_t** handle, const char* name, int streams, int mode)
{
    if (handle == nullptr || name == nullptr)
        return -EINVAL;
    *handle = nullptr;
    if (std::strcmp(name, "default") != 0 && std::strcmp(name, "hw") != 0)
        return -ENOENT;
    if ((streams & SND_SEQ_OPEN_DUPLEX) == 0 || (streams & ~SND_SEQ_OPEN_DUPLEX) != 0)
        return -EINVAL;

    ControlLink::instance().connectIfWanted();
    const int client = sequencer().openClient(streams);
    if (client < 0)
        return client;

    auto* seq = new _snd_seq;
    seq->client = client;
    seq->streams = streams;
    seq->mode = mode;
    seq->name = name;
    *handle = seq;
    return 0;
}

int snd_seq_open_lconf(snd_seq_t** handle, const char* name, int streams, int mode, snd_config_t*)
{
    return snd_seq_open(handle, name, streams, mode);
}

int snd_seq_close(snd_seq_t* seq)
{
    sequencer().closeClient(seq->client);
    delete seq;
    return 0;
}

const char* snd_seq_name(snd_seq_t* seq) { return seq->name.c_str(); }
snd_seq_type_t snd_seq_type(snd_seq_t*) { return SND_SEQ_TYPE_HW; }
int snd_seq_client_id(snd_seq_t* seq) { return seq->client; }

int snd_seq_nonblock(snd_seq_t* seq, int nonblock)
{
    if (nonblock != 0)
        seq->mode |= SND_SEQ_NONBLOCK;
    else
        seq->mode &= ~SND_SEQ_NONBLOCK;
    return 0;
}

// One descriptor serves both directions; it is always writable.
int snd_seq_poll_descriptors_count(snd_seq_t* seq, short events)
{
    const bool input = (events & POLLIN) != 0 && (seq->streams & SND_SEQ_OPEN_INPUT) != 0;
    const bool output = (events & POLLOUT) != 0 && (seq->streams & SND_SEQ_OPEN_OUTPUT) != 0;
    return input || output ? 1 : 0;
}

int snd_seq_poll_descriptors(snd_seq_t* seq, struct pollfd* pfds, unsigned int space, short events)
{
    if (space < 1 || snd_seq_poll_descriptors_count(seq, events) == 0)
        return 0;
    short wanted = 0;
    if ((seq->streams & SND_SEQ_OPEN_INPUT) != 0)
        wanted |= events & POLLIN;
    if ((seq->streams & SND_SEQ_OPEN_OUTPUT) != 0)
        wanted |= events & POLLOUT;
    pfds[0].fd = sequencer().inputDescriptor(seq->client);
    pfds[0].events = wanted;
    pfds[0].revents = 0;
    return 1;
}

int snd_seq_poll_descriptors_revents(snd_seq_t*, struct pollfd* pfds, unsigned int nfds, unsigned short* revents)
{
    if (nfds == 1 && revents != nullptr)
    {
        *revents = static_cast<unsigned short>(pfds[0].revents);
        return 0;
    }
    return -EINVAL;
}

int snd_seq_system_info(snd_seq_t*, snd_seq_system_info_t* info)
{
    return sequencer().systemInfo(*info);
}

// Clients

int snd_seq_get_client_info(snd_seq_t* seq, snd_seq_client_info_t* info)
{
    return sequencer().clientInfo(seq->client, *info);
}

int snd_seq_get_any_client_info(snd_seq_t*, int client, snd_seq_client_info_t* info)
{
    return sequencer().clientInfo(client, *info);
}

int snd_seq_set_client_info(snd_seq_t* seq, snd_seq_client_info_t* info)
{
    info->client = seq->client;
    return sequencer().setClientInfo(seq->client, *info);
}

int snd_seq_set_client_name(snd_seq_t* seq, const char* name)
{
    snd_seq_client_info_t info {};
    if (const int result = sequencer().clientInfo(seq->client, info); result < 0)
        return result;
    snd_seq_client_info_set_name(&info, name);
    return sequencer().setClientInfo(seq->client, info);
}

int snd_seq_query_next_client(snd_seq_t*, snd_seq_client_info_t* info)
{
    return sequencer().nextClient(*info);
}

// Ports

int snd_seq_create_port(snd_seq_t* seq, snd_seq_port_info_t* info)
{
    return sequencer().createPort(seq->client, *info);
}

int snd_seq_delete_port(snd_seq_t* seq, int port)
{
    return sequencer().deletePort(seq->client, port);
}

int snd_seq_get_port_info(snd_seq_t* seq, int port, snd_seq_port_info_t* info)
{
    return sequencer().portInfo(seq->client, port, *info);
}

int snd_seq_get_any_port_info(snd_seq_t*, int client, int port, snd_seq_port_info_t* info)
{
    return sequencer().portInfo(client, port, *info);
}

int snd_seq_set_port_info(snd_seq_t* seq, int port, snd_seq_port_info_t* info)
{
    return sequencer().setPortInfo(seq->client, port, *info);
}

int snd_seq_query_next_port(snd_seq_t*, snd_seq_port_info_t* info)
{
    return sequencer().nextPort(*info);
}

// Returns the new port's number.
int snd_seq_create_simple_port(snd_seq_t* seq, const char* name, unsigned int caps, unsigned int type)
{
    snd_seq_port_info_t info {};
    snd_seq_port_info_set_name(&info, name);
    info.capability = caps;
    info.type = type;
    info.midiChannels = 16;
    info.midiVoices = 64;
    if (const int result = sequencer().createPort(seq->client, info); result < 0)
        return result;
    return info.addr.port;
}

int snd_seq_delete_simple_port(snd_seq_t* seq, int port)
{
    return sequencer().deletePort(seq->client, port);
}

// Subscriptions

int snd_seq_get_port_subscription(snd_seq_t*, snd_seq_port_subscribe_t* sub)
{
    return sequencer().findSubscription(*sub);
}

int snd_seq_subscribe_port(snd_seq_t* seq, snd_seq_port_subscribe_t* sub)
{
    return sequencer().subscribe(seq->client, *sub);
}

int snd_seq_unsubscribe_port(snd_seq_t* seq, snd_seq_port_subscribe_t* sub)
{
    return sequencer().unsubscribe(seq->client, *sub);
}

int snd_seq_connect_from(snd_seq_t* seq, int my_port, int src_client, int src_port)
{
    return sequencer().subscribe(seq->client, route(address(src_client, src_port), address(seq->client, my_port)));
}

int snd_seq_connect_to(snd_seq_t* seq, int my_port, int dest_client, int dest_port)
{
    return sequencer().subscribe(seq->client, route(address(seq->client, my_port), address(dest_client, dest_port)));
}

int snd_seq_disconnect_from(snd_seq_t* seq, int my_port, int src_client, int src_port)
{
    return sequencer().unsubscribe(seq->client, route(address(src_client, src_port), address(seq->client, my_port)));
}

int snd_seq_disconnect_to(snd_seq_t* seq, int my_port, int dest_client, int dest_port)
{
    return sequencer().unsubscribe(seq->client, route(address(seq->client, my_port), address(dest_client, dest_port)));
}

// Events

ssize_t snd_seq_event_length(snd_seq_event_t* ev)
{
    const size_t variable = StoredEvent::hasVariableData(*ev) ? ev->data.ext.len : 0;
    return static_cast<ssize_t>(sizeof(snd_seq_event_t) + variable);
}

// Input events live in the handle until the next input call, so there is nothing to free.
int snd_seq_free_event(snd_seq_event_t*)
{
    return 0;
}

int snd_seq_event_output_direct(snd_seq_t* seq, snd_seq_event_t* ev)
{
    return sequencer().send(seq->client, *ev);
}

// Returns the bytes now buffered; -EAGAIN when the event does not fit until a drain.
int snd_seq_event_output_buffer(snd_seq_t* seq, snd_seq_event_t* ev)
{
    StoredEvent event(*ev);
    if (event.length() >= outputBufferSize)
        return -EINVAL;
    if (seq->outputBytes + event.length() > outputBufferSize)
        return -EAGAIN;
    seq->outputBytes += event.length();
    seq->output.push_back(std::move(event));
    return static_cast<int>(seq->outputBytes);
}

int snd_seq_event_output(snd_seq_t* seq, snd_seq_event_t* ev)
{
    int result = snd_seq_event_output_buffer(seq, ev);
    if (result == -EAGAIN)
    {
        result = snd_seq_drain_output(seq);
        if (result < 0)
            return result;
        result = snd_seq_event_output_buffer(seq, ev);
    }
    return result;
}

// 0 once everything buffered has been delivered; an event the sequencer refuses stays first.
int snd_seq_drain_output(snd_seq_t* seq)
{
    while (!seq->output.empty())
    {
        auto& first = seq->output.front();
        if (const int result = sequencer().send(seq->client, *first.get()); result < 0)
            return result;
        seq->outputBytes -= first.length();
        seq->output.pop_front();
    }
    return 0;
}

int snd_seq_event_output_pending(snd_seq_t* seq)
{
    return static_cast<int>(seq->outputBytes);
}

int snd_seq_drop_output_buffer(snd_seq_t* seq)
{
    seq->output.clear();
    seq->outputBytes = 0;
    return 0;
}

int snd_seq_drop_output(snd_seq_t* seq)
{
    return snd_seq_drop_output_buffer(seq);
}

// Returns the number of events still waiting after this one.
int snd_seq_event_input(snd_seq_t* seq, snd_seq_event_t** ev)
{
    *ev = nullptr;
    const bool wait = (seq->mode & SND_SEQ_NONBLOCK) == 0;
    const int result = sequencer().receive(seq->client, wait, seq->current);
    if (result >= 0)
        *ev = seq->current.get();
    return result;
}

// Events read from the sequencer but not yet handed out are the same as those waiting there.
int snd_seq_event_input_pending(snd_seq_t* seq, int)
{
    return sequencer().pendingInput(seq->client);
}

int snd_seq_drop_input(snd_seq_t* seq)
{
    return sequencer().dropInput(seq->client);
}

int snd_seq_drop_input_buffer(snd_seq_t* seq)
{
    return sequencer().dropInput(seq->client);
}

} // extern "C"
