// The containers of system, client, port and subscription information, in our own layout
// (SeqInfo.h). They come as a set: nothing may read one with libasound's layout.

#include "alsaseq/SeqInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace
{
// Backs the four malloc functions. calloc runs no constructor, so Info must be plain data; it
// leaves the numbers 0 and the names empty, which means a new port container has portSpecified 0
// and createPort picks the port's number. A null out-pointer gives -EINVAL. When memory runs out,
// the caller's pointer becomes null and the result is -ENOMEM. The block has to be released with
// std::free, as the matching free functions do.
template <typename Info>
int allocate(Info** info)
{
    if (info == nullptr)
        return -EINVAL;
    *info = static_cast<Info*>(std::calloc(1, sizeof(Info)));
    return *info != nullptr ? 0 : -ENOMEM;
}

// Taking the array by reference keeps its size, so sizeof gives 64 and not the size of a pointer.
// snprintf cuts a longer name to 63 bytes and ends it with a null; a null name is stored as an
// empty one.
void copyName(char (&into)[64], const char* name)
{
    std::snprintf(into, sizeof into, "%s", name != nullptr ? name : "");
}

// Keeps the low 8 bits, because snd_seq_addr_t holds client and port as unsigned char: 128 stays
// 128, while -1 becomes 255.
unsigned char byte(int value)
{
    return static_cast<unsigned char>(value);
}
} // namespace

extern "C" {

// System information

size_t snd_seq_system_info_sizeof(void) { return sizeof(snd_seq_system_info_t); }
int snd_seq_system_info_malloc(snd_seq_system_info_t** info) { return allocate(info); }
void snd_seq_system_info_free(snd_seq_system_info_t* info) { std::free(info); }
// The containers hold numbers and arrays but no pointers, so plain assignment copies everything
// and the two share nothing afterwards. A pointer member would change that for each of the copy
// functions here.
void snd_seq_system_info_copy(snd_seq_system_info_t* dst, const snd_seq_system_info_t* src) { *dst = *src; }
int snd_seq_system_info_get_queues(const snd_seq_system_info_t* info) { return info->queues; }
int snd_seq_system_info_get_clients(const snd_seq_system_info_t* info) { return info->clients; }
int snd_seq_system_info_get_ports(const snd_seq_system_info_t* info) { return info->ports; }
int snd_seq_system_info_get_channels(const snd_seq_system_info_t* info) { return info->channels; }
int snd_seq_system_info_get_cur_clients(const snd_seq_system_info_t* info) { return info->currentClients; }
int snd_seq_system_info_get_cur_queues(const snd_seq_system_info_t* info) { return info->currentQueues; }

// Client information

size_t snd_seq_client_info_sizeof(void) { return sizeof(snd_seq_client_info_t); }
int snd_seq_client_info_malloc(snd_seq_client_info_t** info) { return allocate(info); }
void snd_seq_client_info_free(snd_seq_client_info_t* info) { std::free(info); }
void snd_seq_client_info_copy(snd_seq_client_info_t* dst, const snd_seq_client_info_t* src) { *dst = *src; }
int snd_seq_client_info_get_client(const snd_seq_client_info_t* info) { return info->client; }
snd_seq_client_type_t snd_seq_client_info_get_type(const snd_seq_client_info_t* info) { return info->type; }
// Points into the container, so the caller must not free it; the text changes when the container
// is renamed or refilled, and is gone once it is freed.
const char* snd_seq_client_info_get_name(snd_seq_client_info_t* info) { return info->name; }
int snd_seq_client_info_get_broadcast_filter(const snd_seq_client_info_t* info) { return info->broadcastFilter; }
int snd_seq_client_info_get_error_bounce(const snd_seq_client_info_t* info) { return info->errorBounce; }
int snd_seq_client_info_get_card(const snd_seq_client_info_t* info) { return info->card; }
int snd_seq_client_info_get_pid(const snd_seq_client_info_t* info) { return info->pid; }
// A snapshot: the sequencer counts the ports while it fills the container, so a port created later
// shows only after another query.
int snd_seq_client_info_get_num_ports(const snd_seq_client_info_t* info) { return info->numPorts; }
int snd_seq_client_info_get_event_lost(const snd_seq_client_info_t* info) { return info->eventLost; }
// This number is also the cursor of nextClient, which looks for the first client above it. It
// stays a full int, so -1 is kept and a search begins with client 0; a container left at its
// initial 0 would start after that client.
void snd_seq_client_info_set_client(snd_seq_client_info_t* info, int client) { info->client = client; }
void snd_seq_client_info_set_name(snd_seq_client_info_t* info, const char* name) { copyName(info->name, name); }
// Any non-zero value is stored as 1, so setting 4 reads back as 1. The other on/off setters do the
// same.
void snd_seq_client_info_set_broadcast_filter(snd_seq_client_info_t* info, int val) { info->broadcastFilter = val != 0; }
void snd_seq_client_info_set_error_bounce(snd_seq_client_info_t* info, int val) { info->errorBounce = val != 0; }

// Port information

size_t snd_seq_port_info_sizeof(void) { return sizeof(snd_seq_port_info_t); }
int snd_seq_port_info_malloc(snd_seq_port_info_t** info) { return allocate(info); }
void snd_seq_port_info_free(snd_seq_port_info_t* info) { std::free(info); }
void snd_seq_port_info_copy(snd_seq_port_info_t* dst, const snd_seq_port_info_t* src) { *dst = *src; }
int snd_seq_port_info_get_client(const snd_seq_port_info_t* info) { return info->addr.client; }
int snd_seq_port_info_get_port(const snd_seq_port_info_t* info) { return info->addr.port; }
// The address lives inside the container: a later set_client, set_port or set_addr shows through
// this pointer, and freeing the container ends it.
const snd_seq_addr_t* snd_seq_port_info_get_addr(const snd_seq_port_info_t* info) { return &info->addr; }
const char* snd_seq_port_info_get_name(const snd_seq_port_info_t* info) { return info->name; }
unsigned int snd_seq_port_info_get_capability(const snd_seq_port_info_t* info) { return info->capability; }
unsigned int snd_seq_port_info_get_type(const snd_seq_port_info_t* info) { return info->type; }
int snd_seq_port_info_get_midi_channels(const snd_seq_port_info_t* info) { return info->midiChannels; }
int snd_seq_port_info_get_midi_voices(const snd_seq_port_info_t* info) { return info->midiVoices; }
int snd_seq_port_info_get_synth_voices(const snd_seq_port_info_t* info) { return info->synthVoices; }
// Counts the subscriptions that had this port as their sender when the container was filled; the
// write count does the same for those that had it as their destination.
int snd_seq_port_info_get_read_use(const snd_seq_port_info_t* info) { return info->readUse; }
int snd_seq_port_info_get_write_use(const snd_seq_port_info_t* info) { return info->writeUse; }
int snd_seq_port_info_get_port_specified(const snd_seq_port_info_t* info) { return info->portSpecified; }
int snd_seq_port_info_get_timestamping(const snd_seq_port_info_t* info) { return info->timestamping; }
int snd_seq_port_info_get_timestamp_real(const snd_seq_port_info_t* info) { return info->timestampReal; }
int snd_seq_port_info_get_timestamp_queue(const snd_seq_port_info_t* info) { return info->timestampQueue; }
void snd_seq_port_info_set_client(snd_seq_port_info_t* info, int client) { info->addr.client = byte(client); }
// Port -1 is stored as 255 and reads back as 255. For createPort the number counts only if
// port_specified is set too; for nextPort it is the cursor.
void snd_seq_port_info_set_port(snd_seq_port_info_t* info, int port) { info->addr.port = byte(port); }
void snd_seq_port_info_set_addr(snd_seq_port_info_t* info, const snd_seq_addr_t* addr) { info->addr = *addr; }
void snd_seq_port_info_set_name(snd_seq_port_info_t* info, const char* name) { copyName(info->name, name); }
void snd_seq_port_info_set_capability(snd_seq_port_info_t* info, unsigned int capability) { info->capability = capability; }
void snd_seq_port_info_set_type(snd_seq_port_info_t* info, unsigned int type) { info->type = type; }
void snd_seq_port_info_set_midi_channels(snd_seq_port_info_t* info, int channels) { info->midiChannels = channels; }
void snd_seq_port_info_set_midi_voices(snd_seq_port_info_t* info, int voices) { info->midiVoices = voices; }
void snd_seq_port_info_set_synth_voices(snd_seq_port_info_t* info, int voices) { info->synthVoices = voices; }
// Decides whether createPort treats the stored port number as a request, which fails if that port
// is taken, or ignores it and uses the lowest free one.
void snd_seq_port_info_set_port_specified(snd_seq_port_info_t* info, int val) { info->portSpecified = val != 0; }
void snd_seq_port_info_set_timestamping(snd_seq_port_info_t* info, int enable) { info->timestamping = enable != 0; }
void snd_seq_port_info_set_timestamp_real(snd_seq_port_info_t* info, int realtime) { info->timestampReal = realtime != 0; }
void snd_seq_port_info_set_timestamp_queue(snd_seq_port_info_t* info, int queue) { info->timestampQueue = queue; }

// Subscriptions

size_t snd_seq_port_subscribe_sizeof(void) { return sizeof(snd_seq_port_subscribe_t); }
int snd_seq_port_subscribe_malloc(snd_seq_port_subscribe_t** info) { return allocate(info); }
void snd_seq_port_subscribe_free(snd_seq_port_subscribe_t* info) { std::free(info); }
void snd_seq_port_subscribe_copy(snd_seq_port_subscribe_t* dst, const snd_seq_port_subscribe_t* src) { *dst = *src; }
// Like the port's address, this points into the container and lasts only as long as it does.
const snd_seq_addr_t* snd_seq_port_subscribe_get_sender(const snd_seq_port_subscribe_t* info) { return &info->sender; }
const snd_seq_addr_t* snd_seq_port_subscribe_get_dest(const snd_seq_port_subscribe_t* info) { return &info->dest; }
int snd_seq_port_subscribe_get_queue(const snd_seq_port_subscribe_t* info) { return info->queue; }
int snd_seq_port_subscribe_get_exclusive(const snd_seq_port_subscribe_t* info) { return info->exclusive; }
int snd_seq_port_subscribe_get_time_update(const snd_seq_port_subscribe_t* info) { return info->timeUpdate; }
int snd_seq_port_subscribe_get_time_real(const snd_seq_port_subscribe_t* info) { return info->timeReal; }
// The address is copied, so the caller's variable may go out of scope. Sender and destination
// together identify a subscription, and both must be set before it is made, removed or looked up.
void snd_seq_port_subscribe_set_sender(snd_seq_port_subscribe_t* info, const snd_seq_addr_t* addr) { info->sender = *addr; }
void snd_seq_port_subscribe_set_dest(snd_seq_port_subscribe_t* info, const snd_seq_addr_t* addr) { info->dest = *addr; }
void snd_seq_port_subscribe_set_queue(snd_seq_port_subscribe_t* info, int q) { info->queue = q; }
// Not part of a subscription's identity: two requests with the same addresses but different flags
// name the same subscription, and a lookup replaces the flags with the stored ones.
void snd_seq_port_subscribe_set_exclusive(snd_seq_port_subscribe_t* info, int val) { info->exclusive = val != 0; }
void snd_seq_port_subscribe_set_time_update(snd_seq_port_subscribe_t* info, int val) { info->timeUpdate = val != 0; }
void snd_seq_port_subscribe_set_time_real(snd_seq_port_subscribe_t* info, int val) { info->timeReal = val != 0; }

} // extern "C"
