// The sequencer calls themselves, where JUCE depends on behaviour its results do not show.

#include "alsaseq/SequencerControl.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace
{
using Device = SequencerControl::Device;

// The stand-in numbers devices from 16 in plugging order.
constexpr int padClient = 16;
// These numbers hold only while SetUp plugs Pad, Keys and Synth in that order, before anything
// else is plugged.
constexpr int keysClient = 17;
constexpr int synthClient = 18;

class AlsaSeqCalls : public testing::Test
{
protected:
    void SetUp() override
    {
        sequencer.useInThisProcess();
        ASSERT_TRUE(sequencer.plug("Pad", Device::both));
        ASSERT_TRUE(sequencer.plug("Keys", Device::input));
        ASSERT_TRUE(sequencer.plug("Synth", Device::output));
        // Non-blocking mode makes reading an empty input return -EAGAIN; a blocking handle would
        // hang the test there.
        ASSERT_EQ(snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK), 0);
    }

    void TearDown() override
    {
        // seq is still null when an assertion in SetUp failed before the open, and TearDown runs
        // even then.
        if (seq != nullptr)
            snd_seq_close(seq);
    }

    bool readable() const
    {
        pollfd descriptor {};
        EXPECT_EQ(snd_seq_poll_descriptors_count(seq, POLLIN), 1);
        EXPECT_EQ(snd_seq_poll_descriptors(seq, &descriptor, 1, POLLIN), 1);
        // A zero timeout asks for the state at this moment, so a late event cannot turn the answer
        // into true.
        return poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN) != 0;
    }

    SequencerControl sequencer;
    snd_seq_t* seq = nullptr;
};

TEST_F(AlsaSeqCalls, InputIsReadableExactlyWhileEventsWait)
{
    const int port = snd_seq_create_simple_port(seq, "in", SND_SEQ_PORT_CAP_WRITE, SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(port, 0);
    ASSERT_EQ(snd_seq_connect_from(seq, port, padClient, 0), 0);

    snd_seq_event_t* event = nullptr;
    EXPECT_FALSE(readable());
    EXPECT_EQ(snd_seq_event_input(seq, &event), -EAGAIN);

    ASSERT_TRUE(sequencer.feed("Pad", { 0x90, 0x3c, 0x64, 0x3e, 0x64 }));
    EXPECT_TRUE(readable());
    EXPECT_EQ(snd_seq_event_input_pending(seq, 0), 2);

    ASSERT_EQ(snd_seq_event_input(seq, &event), 1);
    EXPECT_EQ(event->type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ(event->data.note.note, 0x3c);
    EXPECT_EQ(event->source.client, padClient);
    EXPECT_EQ(event->dest.client, snd_seq_client_id(seq));
    EXPECT_EQ(event->dest.port, port);
    EXPECT_TRUE(readable());

    // The result counts what is left: 1 after the first of the two events, 0 after this one. Only
    // now may the descriptor stop being readable.
    ASSERT_EQ(snd_seq_event_input(seq, &event), 0);
    EXPECT_EQ(event->data.note.note, 0x3e);
    EXPECT_FALSE(readable());
    EXPECT_EQ(snd_seq_event_input(seq, &event), -EAGAIN);
}

TEST_F(AlsaSeqCalls, BufferedOutputGoesOutOnDrain)
{
    const int port = snd_seq_create_simple_port(seq, "out", SND_SEQ_PORT_CAP_READ, SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(port, 0);
    ASSERT_EQ(snd_seq_connect_to(seq, port, synthClient, 0), 0);

    for (const unsigned char note : std::initializer_list<unsigned char> { 0x3c, 0x40, 0x43 })
    {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        event.type = SND_SEQ_EVENT_NOTEON;
        event.data.note.note = note;
        event.data.note.velocity = 0x64;
        event.source.port = static_cast<unsigned char>(port);
        // Addressed to the port's subscribers, the event reaches Synth through the connection made
        // above; source.port tells which port's subscriptions apply.
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        ASSERT_GT(snd_seq_event_output(seq, &event), 0);
    }
    // Pending output is measured in bytes, not events. A note carries no variable-length data, so
    // three of them take exactly three event structures.
    EXPECT_EQ(snd_seq_event_output_pending(seq), static_cast<int>(3 * sizeof(snd_seq_event_t)));
    EXPECT_EQ(snd_seq_drain_output(seq), 0);
    EXPECT_EQ(snd_seq_event_output_pending(seq), 0);

    // Each note goes out with its own status byte, without running status: 3 notes of 3 bytes make
    // 9.
    const std::vector<unsigned char> expected { 0x90, 0x3c, 0x64, 0x90, 0x40, 0x64, 0x90, 0x43, 0x64 };
    // The bytes come back over the control socket on another thread, so they may arrive after the
    // drain has returned.
    ASSERT_TRUE(sequencer.waitForBytesSentTo("Synth", expected.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Synth"), expected);
}

// Subscribing to another client's port needs that port's permission, as with the kernel.
struct SubscriptionCase
{
    // Also becomes the test's name, so it may hold only letters, digits and underscores.
    const char* what;
    bool fromDevice; // connect_from the device, else connect_to it
    int client;
    int port;
    int expected;
};

void PrintTo(const SubscriptionCase& c, std::ostream* os)
{
    *os << c.what;
}

class AlsaSeqSubscriptions : public AlsaSeqCalls, public testing::WithParamInterface<SubscriptionCase>
{
};

TEST_P(AlsaSeqSubscriptions, AreCheckedAgainstThePort)
{
    // The test's own port allows both directions, which leaves the device's port alone to decide
    // the result.
    const int port = snd_seq_create_simple_port(seq, "mine", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(port, 0);
    const auto& c = GetParam();
    const int result = c.fromDevice ? snd_seq_connect_from(seq, port, c.client, c.port) : snd_seq_connect_to(seq, port, c.client, c.port);
    EXPECT_EQ(result, c.expected);
}

// An input device's port can be read from and an output device's port written to; the opposite
// direction gives -EPERM. Synth exists but has only port 0, so port 1 gives -EINVAL.
INSTANTIATE_TEST_SUITE_P(Cases, AlsaSeqSubscriptions, testing::Values(
    SubscriptionCase { "FromAnInput", true, keysClient, 0, 0 },
    SubscriptionCase { "ToAnOutput", false, synthClient, 0, 0 },
    SubscriptionCase { "FromAnOutputOnly", true, synthClient, 0, -EPERM },
    SubscriptionCase { "ToAnInputOnly", false, keysClient, 0, -EPERM },
    SubscriptionCase { "ToAMissingPort", false, synthClient, 1, -EINVAL }),
    [](const testing::TestParamInfo<SubscriptionCase>& test) { return std::string(test.param.what); });

TEST_F(AlsaSeqCalls, ASubscriptionIsMadeOnceAndUndoneOnce)
{
    const int port = snd_seq_create_simple_port(seq, "in", SND_SEQ_PORT_CAP_WRITE, SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_EQ(snd_seq_connect_from(seq, port, keysClient, 0), 0);
    EXPECT_EQ(snd_seq_connect_from(seq, port, keysClient, 0), -EBUSY);
    // The refused duplicate must not be counted as a second connection.
    EXPECT_EQ(sequencer.connections("Keys"), 1);
    EXPECT_EQ(snd_seq_disconnect_from(seq, port, keysClient, 0), 0);
    EXPECT_EQ(snd_seq_disconnect_from(seq, port, keysClient, 0), -ENOENT);
    EXPECT_EQ(sequencer.connections("Keys"), 0);
}
} // namespace
