/*
 * Runs the simulated driver as a program of its own and checks it from outside, by its printed
 * lines, exit status and sockets, and through a CMixerAPI handle in the test process. The
 * fixture's start launches it with a command line and sends its output to a file, which printed
 * polls. Tests that open a handle wait for the line "ready" first, since the services need not
 * exist before it. Two derived fixtures add the parameters for stopping by signal and for refused
 * command lines.
 */
#include "DriverTestSupport.h"

#include "platform/IOKit/DriverWire.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

#include <csignal>
#include <sys/stat.h>

// Every test case runs in a process of its own with a private /run (ctest, ISOLATED),
// which the program started from it shares.
namespace
{
// Uses lstat, so a link counts as itself and not as its target. Any failure of lstat reads as
// absent.
bool exists(const std::string& path)
{
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0;
}

class SimDriverProgram : public testing::Test
{
protected:
    // An ASSERT in here ends only this method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    void start(std::vector<std::string> arguments)
    {
        ASSERT_NO_FATAL_FAILURE(expectFreshProcess());
        arguments.insert(arguments.begin(), ZORV_SIMDRIVER_PATH);
        ChildProcess::Options options;
        options.arguments = arguments;
        options.outputFile = output;
        // Lets a test send commands such as feed through writeInput while the program runs.
        options.pipeStandardInput = true;
        program = std::make_unique<ChildProcess>(options);
        ASSERT_TRUE(program->started());
    }

    // Matches whole lines only: the newline put in front lets the first line match, and the one
    // required behind rejects a line still being written. "ready" would not match "already". The
    // file is read anew on each try, and the result is false if the line never comes.
    bool printed(const std::string& line) const
    {
        return eventually([&] { return ("\n" + TempFolder::readFile(output)).find("\n" + line + "\n") != std::string::npos; });
    }

    // Declared before output, which takes its path from it, and before program, which is therefore
    // destroyed first, while the folder still exists.
    TempFolder folder { "zorv-simdriver" };
    const std::string output = folder.child("output");
    std::unique_ptr<ChildProcess> program;
};

// The handle addresses the adapter by its instance number 3, while the program's own lines, feed
// and write, use its position on the command line, 1.
TEST_F(SimDriverProgram, ServesTheAdaptersOfItsCommandLine)
{
    ASSERT_NO_FATAL_FAILURE(start({ "--adapter", "name=Desk adapter", "location=Slot 1",
                                    "--adapter", "class=com_ZorvWorks_driver_KelvaraDevice", "instance=3",
                                    "id=0x0214", "name=Rack", "location=Slot 2" }));
    ASSERT_TRUE(printed("ready"));

    // The older class yields the second adapter, so the first is never reached.
    CMixerAPI handle;
    ASSERT_EQ(handle.Open(), 0);
    EXPECT_EQ(handle.m_nAdapterCount, 1);
    EXPECT_EQ(handle.GetDeviceID(3), 0x0214);
    char name[256];
    char location[256];
    EXPECT_EQ(handle.GetDeviceNameLocation(3, name, 256, location, 256), 0);
    EXPECT_STREQ(name, "Rack");
    EXPECT_STREQ(location, "Slot 2");

    // Bytes may be written apart or run together; the two lines feed three bytes each.
    ASSERT_TRUE(program->writeInput("feed 1 90 3c 7f\nfeed 1 803c00\n"));
    std::vector<uint8_t> received;
    // A read succeeds with a count of 0 while nothing has arrived, and the bytes may come in
    // several parts, so they are collected until all six are there.
    EXPECT_TRUE(eventually([&] {
        uint8_t buffer[16384];
        uint32_t count = 0;
        EXPECT_EQ(handle.MIDIRead(3, buffer, sizeof buffer, &count), 0);
        received.insert(received.end(), buffer, buffer + count);
        return received.size() >= 6;
    }));
    EXPECT_EQ(received, (std::vector<uint8_t> { 0x90, 0x3c, 0x7f, 0x80, 0x3c, 0x00 }));

    uint8_t sysex[] = { 0xf0, 0x01, 0x02, 0xf7 };
    EXPECT_EQ(handle.MIDIWrite(3, sysex, sizeof sysex), 0);
    EXPECT_TRUE(printed("write 1 f00102f7"));
}

// Neither adapter names an instance, so they answer to 0 and 1, with the same default id.
TEST_F(SimDriverProgram, DefaultsGiveEachAdapterItsIndexAsInstanceNumber)
{
    ASSERT_NO_FATAL_FAILURE(start({ "--adapter", "--adapter", "midi=f8" }));
    ASSERT_TRUE(printed("ready"));

    CMixerAPI handle;
    ASSERT_EQ(handle.Open(), 0);
    EXPECT_EQ(handle.m_nAdapterCount, 2);
    EXPECT_EQ(handle.GetDeviceID(0), 0x0114);
    EXPECT_EQ(handle.GetDeviceID(1), 0x0114);
    uint8_t buffer[16];
    uint32_t count = 0;
    // One read is enough here, without polling: the byte given with midi= is already waiting when
    // the program reports ready.
    EXPECT_EQ(handle.MIDIRead(1, buffer, sizeof buffer, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 0xf8);
}

class SimDriverProgramStop : public SimDriverProgram, public testing::WithParamInterface<int>
{
};

// The handle is opened before the signal, so the last check shows what an existing connection
// meets afterwards: MIDIStart returns 1.
TEST_P(SimDriverProgramStop, EndsWith0AndRemovesItsSockets)
{
    ASSERT_NO_FATAL_FAILURE(start({ "--adapter", "service=first", "--adapter", "class=com_ZorvWorks_driver_KelvaraDevice" }));
    ASSERT_TRUE(printed("ready"));
    // Makes sure the socket was there, so that its absence later means it was removed.
    EXPECT_TRUE(exists(DriverWire::classFolder(newerDriverClass) + "/first"));
    CMixerAPI handle;
    ASSERT_EQ(handle.Open(), 0);

    program->signal(GetParam());
    ASSERT_TRUE(program->waitForExit(10000));
    EXPECT_EQ(program->exitStatus(), 0);
    EXPECT_FALSE(exists(DriverWire::classFolder(newerDriverClass) + "/first"));
    EXPECT_FALSE(exists(DriverWire::serviceFolder));
    EXPECT_EQ(handle.MIDIStart(1), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimDriverProgramStop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& param) { return param.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

struct UsageCase
{
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const UsageCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class SimDriverProgramUsage : public SimDriverProgram, public testing::WithParamInterface<UsageCase>
{
};

// Doesn't wait for "ready", because the program has to end by itself. Its status 2 differs from
// the 0 of a stop by signal, and the absent service folder shows that it left no socket behind.
TEST_P(SimDriverProgramUsage, RefusesACommandLineItCannotUse)
{
    ASSERT_NO_FATAL_FAILURE(start(GetParam().arguments));
    ASSERT_TRUE(program->waitForExit(10000));
    EXPECT_EQ(program->exitStatus(), 2);
    EXPECT_FALSE(exists(DriverWire::serviceFolder));
}

// A key belongs to the --adapter before it, so one in front of the first has nothing to apply to.
// A single hex digit is half a byte and is refused, unlike midi=f8 above.
const UsageCase usageCases[] = {
    { "NoAdapter", {} },
    { "KeyBeforeAnyAdapter", { "name=Desk", "--adapter" } },
    { "UnknownKey", { "--adapter", "colour=red" } },
    { "NumberThatIsNone", { "--adapter", "instance=two" } },
    { "DelayThatIsNoNumber", { "--adapter", "delay=soon" } },
    { "OddHexDigits", { "--adapter", "midi=9" } },
};

INSTANTIATE_TEST_SUITE_P(CommandLines, SimDriverProgramUsage, testing::ValuesIn(usageCases), CaseName());
} // namespace
