/*
 * Tests how a stream of MIDI bytes, cut at arbitrary places, is put together into complete
 * messages. Table rows give the pieces and the messages expected; pushAll feeds the pieces in
 * order to one assembler, copies what its callback delivers and adds up the drops it reports. The
 * assembler keeps unfinished messages and running status between pushes, which is what the first
 * table checks. The second table checks that reset clears that state, by pushing bytes before and
 * after it into the same assembler.
 */
#include "engine/MidiMessageAssembler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
using Messages = std::vector<Bytes>;

// A small limit keeps the rows short; the engine's own is tested through the engine.
constexpr int sysExLimit = 8;

struct Outcome
{
    Messages messages;
    // The sum of what the push calls returned.
    int dropped = 0;
};

// Takes the assembler by reference, so what it holds after the last piece stays there for a later
// call. The reset test relies on this.
Outcome pushAll(MidiMessageAssembler& assembler, const std::vector<Bytes>& pieces)
{
    Outcome outcome;
    const auto collect = [&](const juce::MidiMessage& message) {
        const auto* raw = message.getRawData();
        // The bytes are copied during the callback, so the outcome does not depend on how long the
        // message lives.
        outcome.messages.emplace_back(raw, raw + message.getRawDataSize());
    };
    for (const auto& piece : pieces)
        outcome.dropped += assembler.push(piece.data(), static_cast<int>(piece.size()), collect);
    return outcome;
}

// The row's name as a test name.
template <typename Row>
std::string nameOfRow(const testing::TestParamInfo<Row>& info)
{
    // Test names may not hold blanks or punctuation, so "note cut after its key" becomes
    // "note_cut_after_its_key". Two rows whose names differ only in such characters would collide.
    // The cast in the loop keeps isalnum defined for negative char values.
    std::string name = info.param.name;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

struct Cut
{
    const char* name;
    std::vector<Bytes> pieces;
    // Complete messages in the order of delivery, with the status byte written out even where the
    // pieces used running status.
    Messages out;
    // How many SysEx messages went over the limit. Rows without such a message leave it at 0, also
    // when a message is abandoned because another status cuts it off.
    int dropped = 0;
};

// Lets a failing test print the row's name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& stream, const Cut& cut)
{
    return stream << cut.name;
}

class MidiMessageAssemblerCuts : public testing::TestWithParam<Cut>
{
};

TEST_P(MidiMessageAssemblerCuts, GivesOnlyCompleteMessages)
{
    // A new assembler for each row, so no running status or open SysEx passes from one row to the
    // next.
    MidiMessageAssembler assembler(sysExLimit);
    const auto outcome = pushAll(assembler, GetParam().pieces);
    EXPECT_EQ(outcome.messages, GetParam().out);
    EXPECT_EQ(outcome.dropped, GetParam().dropped);
}

// The limit of 8 counts both F0 and F7: F0, six data bytes and F7 pass, while eight bytes still
// without F7 are dropped and counted once, however many pieces follow. Running status outlives a
// piece: 90 40 7f, then 41 7f gives 90 41 7f. Real-time bytes are delivered at once, ahead of the
// message they interrupt: 90 3e, f8, 7f gives f8 and then 90 3e 7f. They leave the running status
// alone, whereas an F7 outside a SysEx ends it.
INSTANTIATE_TEST_SUITE_P(
    Table, MidiMessageAssemblerCuts,
    testing::Values(
        Cut { "whole messages in one piece", { { 0x80, 0x3c, 0x00, 0xb0, 0x07, 0x64, 0xc0, 0x05 } },
              { { 0x80, 0x3c, 0x00 }, { 0xb0, 0x07, 0x64 }, { 0xc0, 0x05 } } },
        Cut { "note cut after its status", { { 0x90 }, { 0x3e, 0x7f } }, { { 0x90, 0x3e, 0x7f } } },
        Cut { "note cut after its key", { { 0x90, 0x3e }, { 0x7f } }, { { 0x90, 0x3e, 0x7f } } },
        Cut { "running status in the next piece", { { 0x90, 0x40, 0x7f }, { 0x41, 0x7f, 0x42, 0x7f } },
              { { 0x90, 0x40, 0x7f }, { 0x90, 0x41, 0x7f }, { 0x90, 0x42, 0x7f } } },
        Cut { "running status cut inside its message", { { 0x90, 0x40, 0x7f, 0x41 }, { 0x7f } },
              { { 0x90, 0x40, 0x7f }, { 0x90, 0x41, 0x7f } } },
        Cut { "pitch bend cut", { { 0xe0, 0x00 }, { 0x40 } }, { { 0xe0, 0x00, 0x40 } } },
        Cut { "SysEx cut in two", { { 0xf0, 0x7e, 0x7f, 0x06 }, { 0x01, 0xf7 } },
              { { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 } } },
        Cut { "SysEx across three pieces, as long as the limit", { { 0xf0, 0x43, 0x12 }, { 0x00, 0x01, 0x02 }, { 0x03, 0xf7 } },
              { { 0xf0, 0x43, 0x12, 0x00, 0x01, 0x02, 0x03, 0xf7 } } },
        Cut { "clock inside a cut note", { { 0x90, 0x3e }, { 0xf8 }, { 0x7f } }, { { 0xf8 }, { 0x90, 0x3e, 0x7f } } },
        Cut { "reset and undefined real-time bytes inside a note", { { 0x90, 0xff, 0x3e }, { 0xf9, 0x7f, 0xfd, 0x41, 0x7f } },
              { { 0xff }, { 0xf9 }, { 0x90, 0x3e, 0x7f }, { 0xfd }, { 0x90, 0x41, 0x7f } } },
        Cut { "real-time bytes inside a SysEx", { { 0xf0, 0x01, 0xf8 }, { 0x02, 0xfd, 0xfe, 0xf7 } },
              { { 0xf8 }, { 0xfd }, { 0xfe }, { 0xf0, 0x01, 0x02, 0xf7 } } },
        Cut { "note cut off by another status", { { 0x90, 0x3e }, { 0x80, 0x3e, 0x00 } }, { { 0x80, 0x3e, 0x00 } } },
        Cut { "SysEx cut off by a note", { { 0xf0, 0x43, 0x12 }, { 0x00, 0x90, 0x3e, 0x7f } }, { { 0x90, 0x3e, 0x7f } } },
        Cut { "SysEx cut off by a note that is itself cut, then running status", { { 0xf0, 0x43, 0x90, 0x3e }, { 0x7f, 0x41, 0x7f } },
              { { 0x90, 0x3e, 0x7f }, { 0x90, 0x41, 0x7f } } },
        Cut { "SysEx cut off by another SysEx", { { 0xf0, 0x01, 0x02 }, { 0xf0, 0x03 }, { 0xf7 } }, { { 0xf0, 0x03, 0xf7 } } },
        Cut { "stray data bytes", { { 0x3e, 0x7f }, { 0x40, 0x90, 0x3e, 0x7f } }, { { 0x90, 0x3e, 0x7f } } },
        Cut { "F7 without a SysEx ends running status", { { 0x90, 0x40, 0x7f, 0xf7 }, { 0x41, 0x7f, 0x90, 0x42, 0x7f } },
              { { 0x90, 0x40, 0x7f }, { 0x90, 0x42, 0x7f } } },
        Cut { "F7 without a SysEx cuts off a note", { { 0x90, 0x3e }, { 0xf7, 0x7f } }, {} },
        Cut { "F7 without a SysEx after a SysEx and a note", { { 0xf0, 0x01, 0xf7, 0x90, 0x40, 0x7f }, { 0xf7, 0x41, 0x7f } },
              { { 0xf0, 0x01, 0xf7 }, { 0x90, 0x40, 0x7f } } },
        Cut { "SysEx longer than the limit in one piece, then a note",
              { { 0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xf7, 0x90, 0x3e, 0x7f } }, { { 0x90, 0x3e, 0x7f } }, 1 },
        Cut { "SysEx that grows past the limit before its end",
              { { 0xf0, 0x01, 0x02, 0x03, 0x04 }, { 0x05, 0x06, 0x07, 0x08, 0xf8, 0x09 }, { 0x0a, 0xf7, 0x90, 0x3e, 0x7f } },
              { { 0xf8 }, { 0x90, 0x3e, 0x7f } }, 1 },
        Cut { "SysEx that reaches the limit before its F7", { { 0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07 }, { 0xf7, 0xc0, 0x05 } },
              { { 0xc0, 0x05 } }, 1 },
        Cut { "SysEx that passes the limit and never ends", { { 0xf0, 0x01, 0x02, 0x03 }, { 0x04, 0x05, 0x06, 0x07, 0x08 } }, {}, 1 }),
    nameOfRow<Cut>);

// What the engine does when a new connection starts or the MIDI side closes: nothing held
// before it is completed by the bytes after it.
struct Held
{
    const char* name;
    Bytes before;
    Bytes after;
    // What comes from the bytes after the reset alone.
    Messages out;
};

std::ostream& operator<<(std::ostream& stream, const Held& held)
{
    return stream << held.name;
}

class MidiMessageAssemblerReset : public testing::TestWithParam<Held>
{
};

TEST_P(MidiMessageAssemblerReset, ForgetsWhatWasHeld)
{
    MidiMessageAssembler assembler(sysExLimit);
    // The result is ignored on purpose: in the running status row these bytes already give a whole
    // note, which is not part of the expected output.
    pushAll(assembler, { GetParam().before });
    assembler.reset();
    EXPECT_EQ(pushAll(assembler, { GetParam().after }).messages, GetParam().out);
}

// Without the reset, 7f would complete the cut note as 90 3e 7f, 06 01 f7 would end the open
// SysEx, and 41 7f would become 90 41 7f. After it these are stray bytes that give nothing, and c0
// 05 shows that the next status starts afresh.
INSTANTIATE_TEST_SUITE_P(
    Table, MidiMessageAssemblerReset,
    testing::Values(Held { "a cut note", { 0x90, 0x3e }, { 0x7f, 0xc0, 0x05 }, { { 0xc0, 0x05 } } },
                    Held { "an open SysEx", { 0xf0, 0x7e, 0x7f }, { 0x06, 0x01, 0xf7, 0xc0, 0x05 }, { { 0xc0, 0x05 } } },
                    Held { "running status", { 0x90, 0x40, 0x7f }, { 0x41, 0x7f }, {} }),
    nameOfRow<Held>);
} // namespace
