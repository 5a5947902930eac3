#pragma once

#include <alsa/asoundlib.h>

// Our own layouts of libasound's opaque containers. The stand-in defines every function
// that reads or writes them, so the real library never sees these layouts.

struct _snd_seq_system_info
{
    int queues;
    int clients;
    int ports;
    int channels;
    int currentClients;
    int currentQueues;
};

struct _snd_seq_client_info
{
    int client;
    snd_seq_client_type_t type;
    char name[64];
    int broadcastFilter;
    int errorBounce;
    int card;
    int pid;
    int numPorts;
    int eventLost;
};

struct _snd_seq_port_info
{
    snd_seq_addr_t addr;
    char name[64];
    unsigned int capability;
    unsigned int type;
    int midiChannels;
    int midiVoices;
    int synthVoices;
    int readUse;
    int writeUse;
    int portSpecified;
    int timestamping;
    int timestampReal;
    int timestampQueue;
};

struct _snd_seq_port_subscribe
{
    snd_seq_addr_t sender;
    snd_seq_addr_t dest;
    int queue;
    int exclusive;
    int timeUpdate;
    int timeReal;
};
