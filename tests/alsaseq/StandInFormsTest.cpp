// The stand-in's two forms: linked into this executable ahead of libasound, and preloaded
// into another program.

#include "alsaseq/SequencerControl.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace
{
using Device = SequencerControl::Device;

// Gives the load base of the module that contains the address, or null when no loaded module does.
// Two addresses in the same library give the same base, so comparing bases tells whose definition
// was bound.
void* moduleOf(const void* address)
{
    Dl_info info {};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

void* thisExecutable()
{
    return moduleOf(reinterpret_cast<const void*>(&thisExecutable));
}

// RTLD_NOLOAD yields a handle only if libasound is already in the process, so the lookup never
// loads it itself. Searching through that handle, not RTLD_DEFAULT, keeps the executable's own
// definitions out of the answer.
void* libasound()
{
    void* handle = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = handle != nullptr ? dlsym(handle, "snd_midi_event_new") : nullptr;
    // Gives back only the reference that dlopen added; the process still holds its own, so the
    // symbol's address stays valid below.
    if (handle != nullptr)
        dlclose(handle);
    return moduleOf(symbol);
}

struct SymbolCase
{
    const char* name;
    bool fromStandIn; // else from libasound
};

void PrintTo(const SymbolCase& c, std::ostream* os)
{
    *os << c.name;
}

class AlsaSeqLinkedForm : public testing::TestWithParam<SymbolCase>
{
};

// Looked up as the dynamic linker binds them for anyone in the process, libasound included.
TEST_P(AlsaSeqLinkedForm, DefinitionsWinOverLibasound)
{
    const void* symbol = dlsym(RTLD_DEFAULT, GetParam().name);
    ASSERT_NE(symbol, nullptr);
    ASSERT_NE(libasound(), nullptr);
    EXPECT_EQ(moduleOf(symbol), GetParam().fromStandIn ? thisExecutable() : libasound());
}

INSTANTIATE_TEST_SUITE_P(Symbols, AlsaSeqLinkedForm, testing::Values(
    SymbolCase { "snd_seq_open", true },
    SymbolCase { "snd_seq_port_info_sizeof", true },
    SymbolCase { "snd_seq_query_next_port", true },
    SymbolCase { "snd_seq_connect_from", true },
    SymbolCase { "snd_seq_event_input", true },
    SymbolCase { "snd_midi_event_encode_byte", false },
    SymbolCase { "snd_midi_event_decode", false }),
    [](const testing::TestParamInfo<SymbolCase>& test) { return std::string(test.param.name); });

// A program that knows nothing of the stand-in lists the devices plugged before it started
// and passes on what its input receives to its output.
TEST(AlsaSeqPreloadedForm, ServesAnotherProgram)
{
    SequencerControl sequencer;
    ASSERT_TRUE(sequencer.plug("Probe In", Device::input));
    ASSERT_TRUE(sequencer.plug("Probe Out", Device::output));

    TempFolder folder;
    const auto outputFile = folder.child("probe-output");
    ChildProcess probe(ChildProcess::Options { { ZORV_ALSASEQ_PROBE }, {}, sequencer.childEnvironment(), outputFile, true });
    ASSERT_TRUE(probe.started());
    // The newline is part of the search text, so a half-written last line doesn't count as ready.
    const auto passingOn = [&] { return TempFolder::readFile(outputFile).find("passing on\n") != std::string::npos; };
    // An early exit of the probe also ends the wait, and the next assertion then fails with its
    // output instead of after 20 seconds.
    ASSERT_TRUE(eventually([&] { return passingOn() || probe.hasExited(); }, 20000));
    ASSERT_TRUE(passingOn()) << TempFolder::readFile(outputFile);
    EXPECT_EQ(TempFolder::readFile(outputFile), "input: Probe In\noutput: Probe Out\npassing on\n");
    ASSERT_TRUE(sequencer.waitForConnections("Probe In", 1));
    ASSERT_TRUE(sequencer.waitForConnections("Probe Out", 1));

    // A note-on, a SysEx message of 602 bytes (0xf0, 600 data bytes, 0xf7) and a controller
    // change, 608 bytes in all. The SysEx exceeds the 256-byte codec buffer of VirtualDevice, so
    // it can't travel as one piece there.
    std::vector<unsigned char> bytes { 0x90, 0x3c, 0x64, 0xf0 };
    bytes.insert(bytes.end(), 600, 0x11);
    bytes.insert(bytes.end(), { 0xf7, 0xb0, 0x07, 0x7f });
    ASSERT_TRUE(sequencer.feed("Probe In", bytes));
    ASSERT_TRUE(sequencer.waitForBytesSentTo("Probe Out", bytes.size()));
    EXPECT_EQ(sequencer.bytesSentTo("Probe Out"), bytes);

    probe.closeInput();
    ASSERT_TRUE(probe.waitForExit(20000));
    EXPECT_EQ(probe.exitStatus(), 0) << TempFolder::readFile(outputFile);
}
} // namespace
