/*
 * Drives a mixer handle against a simulated driver and checks both sides of an operation: the call
 * the driver records, and the status and buffers the caller gets back. The fixture starts the
 * driver before it opens the handle, and the table-driven suites derive from it, running once per
 * table row. Calls are counted before an operation and compared afterwards, so a missing or
 * repeated call fails the test. Outputs are filled with marker values first, which tells a written
 * byte from one left alone. Several tables share the file-level buffers, so a row that depends on
 * their contents sets them itself.
 */
#include "DriverTestSupport.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

// Every test case runs in a process of its own with a private /run (ctest, ISOLATED).
namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The handle is addressed with 2, while the simulated driver's functions are passed 0 for the same
// adapter. The two numbers are not interchangeable.
constexpr uint16_t slot = 2;           // the adapter's instance number
// 1 and 7 are inside the eight entries but have no connection. 8 is the first index past them and
// 65535 the largest a uint16_t holds; modulo 8 they would land on entries 0 and 7.
constexpr uint16_t emptySlots[] = { 1, 7, 8, 65535 };
// A 4-byte length followed by 2048 bytes of data, used at this size in both directions however few
// bytes it carries.
constexpr size_t blockSize = 2052;
// Serves as the least gap between two chunks and, in the timing tests, as the bound that an
// unpaused step must stay under.
constexpr auto pauseAtLeast = milliseconds(9); // 10 ms, less the counter's granularity

uint32_t lengthOf(const std::vector<uint8_t>& block)
{
    // The length sits in the first four bytes in host byte order. Copying it avoids an unaligned
    // read through a cast pointer; the block must hold at least four bytes.
    uint32_t length = 0;
    std::memcpy(&length, block.data(), sizeof length);
    return length;
}

std::vector<uint8_t> patternOf(size_t size)
{
    std::vector<uint8_t> bytes(size);
    // Values run from 1 to 251, so data never looks like zero padding. The period does not divide
    // the chunk size: byte 2040 is 2040 % 251 + 1 = 33, not 1, so a chunk sent twice or taken from
    // a wrong offset shows up.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i % 251 + 1);
    return bytes;
}

// One adapter of the older class in slot 2, opened through a fresh handle.
class OpenedAdapter : public testing::Test
{
protected:
    // The driver has to be running before Open. A failed ASSERT only leaves this function, so a
    // test body that gets here through reopenWith wraps the call in ASSERT_NO_FATAL_FAILURE.
    void openWith(const std::vector<SimulatedDriver::Adapter>& adapters)
    {
        ASSERT_NO_FATAL_FAILURE(expectFreshProcess());
        driver = std::make_unique<SimulatedDriver>(adapters);
        ASSERT_TRUE(driver->start());
        handle = std::make_unique<CMixerAPI>();
        ASSERT_EQ(handle->Open(), 0);
        // Open returning 0 does not by itself show that the slot was filled, and the tests address
        // the adapter through this entry.
        ASSERT_NE(handle->m_Connection[slot], 0u);
    }

    // GoogleTest skips the test body after a fatal failure in here, so bodies can use driver and
    // handle without checking them.
    void SetUp() override { openWith({ adapterOf(olderDriverClass, "a", slot) }); }

    // Lets a test change what the adapter answers, since adapters are handed over when the driver
    // is constructed. The handle is closed while its driver still exists, and both are gone before
    // the new pair is made.
    void reopenWith(const SimulatedDriver::Adapter& adapter)
    {
        handle.reset();
        driver.reset();
        openWith({ adapter });
    }

    // The one call that `operation` makes.
    SimulatedDriver::Call callOf(const std::function<void()>& operation)
    {
        // Calls recorded earlier stay in the list, so they are counted out and the last entry is
        // the one that the operation added.
        const auto before = driver->calls().size();
        operation();
        const auto calls = driver->calls();
        EXPECT_EQ(calls.size(), before + 1);
        return calls.back();
    }

    // Read from the handle each time, because reopenWith replaces the handle and a value kept from
    // before would belong to the old one.
    uint32_t connection() const { return handle->m_Connection[slot]; }

    // Declared before the handle so that it is destroyed after it, the same order that reopenWith
    // follows.
    std::unique_ptr<SimulatedDriver> driver;
    std::unique_ptr<CMixerAPI> handle;
};

// ---- each operation's call as the driver receives it

struct CallShape
{
    const char* name;
    std::function<void(CMixerAPI&)> operation;
    uint32_t selector;
    std::vector<uint64_t> scalarInputs;
    size_t structInputSize;
    // This and the next field are the room for answers that the operation asks for, not what the
    // driver fills in.
    uint32_t scalarOutputsWanted;
    uint32_t structOutputWanted;
};

// GoogleTest finds this overload through the argument's type and prints the case by name; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const CallShape& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class DriverCallTest : public OpenedAdapter, public testing::WithParamInterface<CallShape>
{
};

TEST_P(DriverCallTest, ReachesTheDriverWithItsSelectorAndInputs)
{
    const auto& shape = GetParam();
    const auto call = callOf([&] { shape.operation(*handle); });
    EXPECT_EQ(call.selector, shape.selector);
    EXPECT_EQ(call.scalarInputs, shape.scalarInputs);
    // Only the size is compared here; the contents of a written block are checked by
    // MIDIWriteTest.
    EXPECT_EQ(call.structInput.size(), shape.structInputSize);
    EXPECT_EQ(call.scalarOutputsWanted, shape.scalarOutputsWanted);
    EXPECT_EQ(call.structOutputWanted, shape.structOutputWanted);
}

// These have static storage so that the table lambdas can use them without a capture.
char nameBuffer[256];
char locationBuffer[256];
uint8_t midiBuffer[16384];
uint32_t midiCount;
uint32_t number;

// The lambdas look up the connection when they run, as no handle exists yet when the table is
// built. The two name operations share selector 0 and a 512-byte reply, 256 bytes for each text.
// MIDIWrite sends a full 2052-byte block even for a single byte.
const CallShape callShapes[] = {
    { "GetCardInformation", [](CMixerAPI& h) { h.GetCardInformation(h.m_Connection[slot], nameBuffer, locationBuffer); },
      0, {}, 0, 0, 512 },
    { "GetInterfaceVersion", [](CMixerAPI& h) { h.GetInterfaceVersion(h.m_Connection[slot], &number); },
      1, {}, 0, 1, 0 },
    { "GetDeviceInstanceNumber", [](CMixerAPI& h) { h.GetDeviceInstanceNumber(h.m_Connection[slot], &number); },
      3, {}, 0, 1, 0 },
    { "GetDeviceID", [](CMixerAPI& h) { h.GetDeviceID(slot); }, 4, { 48, 51, 240, 0 }, 0, 1, 0 },
    { "GetDeviceNameLocation", [](CMixerAPI& h) { h.GetDeviceNameLocation(slot, nameBuffer, 256, locationBuffer, 256); },
      0, {}, 0, 0, 512 },
    { "MIDIStart", [](CMixerAPI& h) { h.MIDIStart(slot); }, 24, {}, 0, 0, 0 },
    { "MIDIStop", [](CMixerAPI& h) { h.MIDIStop(slot); }, 25, {}, 0, 0, 0 },
    { "MIDIRead", [](CMixerAPI& h) { h.MIDIRead(slot, midiBuffer, 16384, &midiCount); }, 26, {}, 0, 0, 2052 },
    { "MIDIWrite", [](CMixerAPI& h) { h.MIDIWrite(slot, midiBuffer, 1); }, 27, {}, 2052, 0, 0 },
};

INSTANTIATE_TEST_SUITE_P(Operations, DriverCallTest, testing::ValuesIn(callShapes), CaseName());

TEST_F(OpenedAdapter, VersionAndInstanceNumberAreWhatTheDriverAnswers)
{
    // Both variables start at values other than the expected 5 and 2, so an operation that returns
    // 0 without storing its answer fails.
    uint32_t version = 0;
    uint32_t instance = 99;
    EXPECT_EQ(handle->GetInterfaceVersion(connection(), &version), 0);
    EXPECT_EQ(version, 5u);
    EXPECT_EQ(handle->GetDeviceInstanceNumber(connection(), &instance), 0);
    EXPECT_EQ(instance, slot);
    EXPECT_EQ(handle->MIDIStart(slot), 0);
    EXPECT_EQ(handle->MIDIStop(slot), 0);
}

// ---- a failing driver call

struct FailingCall
{
    const char* name;
    uint32_t selector;
    // Runs the operation; true when its result and outputs are as a failed call leaves them.
    std::function<bool(CMixerAPI&)> failsCleanly;
};

void PrintTo(const FailingCall& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class FailingCallTest : public OpenedAdapter, public testing::WithParamInterface<FailingCall>
{
};

TEST_P(FailingCallTest, ReportsTheFailureAndLeavesTheOutputsAsTheyWere)
{
    const auto selector = GetParam().selector;
    // Set after the handle was opened, so opening is not affected by the failure.
    driver->failEveryCall(0, selector);
    const auto callsBefore = driver->calls(0, selector).size();
    EXPECT_TRUE(GetParam().failsCleanly(*handle));
    // Exactly one more call means that the operation reached the driver and did not try again
    // after the failure.
    EXPECT_EQ(driver->calls(0, selector).size(), callsBefore + 1);
}

// An empty range counts as true.
bool allBytesAre(const void* area, size_t size, uint8_t value)
{
    const auto* bytes = static_cast<const uint8_t*>(area);
    return std::all_of(bytes, bytes + size, [&](uint8_t byte) { return byte == value; });
}

// Most operations report a failure as status 1. GetDeviceID has no separate status and returns 0
// instead, and GetDeviceNameLocation hides the failure behind status 0, although
// GetCardInformation reports it for the same selector.
const FailingCall failingCalls[] = {
    { "GetCardInformation", 0, [](CMixerAPI& h) {
          std::memset(nameBuffer, 'x', 256);
          std::memset(locationBuffer, 'y', 256);
          return h.GetCardInformation(h.m_Connection[slot], nameBuffer, locationBuffer) == 1
              && allBytesAre(nameBuffer, 256, 'x') && allBytesAre(locationBuffer, 256, 'y');
      } },
    { "GetInterfaceVersion", 1, [](CMixerAPI& h) {
          number = 77;
          return h.GetInterfaceVersion(h.m_Connection[slot], &number) == 1 && number == 77;
      } },
    { "GetDeviceInstanceNumber", 3, [](CMixerAPI& h) {
          number = 77;
          return h.GetDeviceInstanceNumber(h.m_Connection[slot], &number) == 1 && number == 77;
      } },
    { "GetDeviceIDGivesAndStores0", 4, [](CMixerAPI& h) {
          // A nonzero value stored beforehand shows that a failed query clears the entry rather
          // than leaving an old identifier in place.
          h.m_DeviceID[slot] = 0xbeef;
          return h.GetDeviceID(slot) == 0 && h.m_DeviceID[slot] == 0;
      } },
    // Status 0, both texts empty.
    { "GetDeviceNameLocationGivesEmptyTexts", 0, [](CMixerAPI& h) {
          std::memset(nameBuffer, 'x', 256);
          std::memset(locationBuffer, 'y', 256);
          return h.GetDeviceNameLocation(slot, nameBuffer, 256, locationBuffer, 256) == 0
              && nameBuffer[0] == 0 && locationBuffer[0] == 0;
      } },
    { "MIDIStart", 24, [](CMixerAPI& h) { return h.MIDIStart(slot) == 1; } },
    { "MIDIStop", 25, [](CMixerAPI& h) { return h.MIDIStop(slot) == 1; } },
    { "MIDIReadReportsNoBytes", 26, [](CMixerAPI& h) {
          std::memset(midiBuffer, 0xee, sizeof midiBuffer);
          // Unlike the other numeric outputs, the count is not left alone on failure: it becomes
          // 0, so a caller that ignores the status still sees no bytes. The data buffer stays
          // untouched.
          midiCount = 77;
          return h.MIDIRead(slot, midiBuffer, 16384, &midiCount) == 1 && midiCount == 0
              && allBytesAre(midiBuffer, sizeof midiBuffer, 0xee);
      } },
    { "MIDIWrite", 27, [](CMixerAPI& h) { return h.MIDIWrite(slot, midiBuffer, 10) == 1; } },
};

INSTANTIATE_TEST_SUITE_P(Operations, FailingCallTest, testing::ValuesIn(failingCalls), CaseName());

// ---- slots without a connection, and slot indices of 8 and above

// Slot 0 holds a connection too, so that an index of 8 or more taken modulo 8 would show.
class EmptySlotTest : public OpenedAdapter, public testing::WithParamInterface<uint16_t>
{
protected:
    void SetUp() override { openWith({ adapterOf(olderDriverClass, "a", slot), adapterOf(olderDriverClass, "b", 0) }); }
};

TEST_P(EmptySlotTest, FailsEveryOperationWithoutReachingTheDriver)
{
    const uint16_t empty = GetParam();
    // Every entry is marked so that a store into a wrong one shows, not just a missing store into
    // the right one.
    for (auto& entry : handle->m_DeviceID)
        entry = 0xbeef;
    const auto callsBefore = driver->calls().size();

    std::memset(nameBuffer, 'x', 256);
    std::memset(locationBuffer, 'y', 256);
    // An empty slot gives status 1 and leaves both texts alone, whereas a connected slot whose
    // driver call fails gives status 0 and empty texts.
    EXPECT_EQ(handle->GetDeviceNameLocation(empty, nameBuffer, 256, locationBuffer, 256), 1);
    EXPECT_TRUE(allBytesAre(nameBuffer, 256, 'x'));
    EXPECT_TRUE(allBytesAre(locationBuffer, 256, 'y'));
    EXPECT_EQ(handle->MIDIStart(empty), 1);
    EXPECT_EQ(handle->MIDIStop(empty), 1);
    midiCount = 77;
    EXPECT_EQ(handle->MIDIRead(empty, midiBuffer, 16384, &midiCount), 1);
    EXPECT_EQ(midiCount, 0u);
    EXPECT_EQ(handle->MIDIWrite(empty, midiBuffer, 10), 1);

    EXPECT_EQ(handle->GetDeviceID(empty), 0);
    // For 1 and 7 just that entry is cleared. For 8 and 65535 no entry matches, so all eight must
    // keep 0xbeef.
    for (uint16_t entry = 0; entry < 8; ++entry)
        EXPECT_EQ(handle->m_DeviceID[entry], entry == empty ? 0 : 0xbeef) << "entry " << entry;

    // The count was taken before the first operation, so this one comparison covers all of them.
    EXPECT_EQ(driver->calls().size(), callsBefore);
}

INSTANTIATE_TEST_SUITE_P(Slots, EmptySlotTest, testing::ValuesIn(emptySlots));

// ---- device identifier

class DeviceIDTest : public OpenedAdapter, public testing::WithParamInterface<std::pair<uint64_t, uint16_t>>
{
};

TEST_P(DeviceIDTest, StoresAndReturnsTheLow16Bits)
{
    auto adapter = adapterOf(olderDriverClass, "a", slot);
    adapter.deviceID = GetParam().first;
    ASSERT_NO_FATAL_FAILURE(reopenWith(adapter));
    EXPECT_EQ(handle->GetDeviceID(slot), GetParam().second);
    EXPECT_EQ(handle->m_DeviceID[slot], GetParam().second);
}

// 0xabcd0214 has bits above the low 16, which must be dropped to give 0x0214. 0xffff shows that
// the largest 16-bit value is passed on like any other.
INSTANTIATE_TEST_SUITE_P(Answers, DeviceIDTest,
                         testing::Values(std::pair<uint64_t, uint16_t> { 0x0114, 0x0114 },
                                         std::pair<uint64_t, uint16_t> { 0xabcd0214, 0x0214 },
                                         std::pair<uint64_t, uint16_t> { 0xffff, 0xffff }));

// ---- name and location

struct NameCase
{
    const char* name;
    std::string adapterName;
    // Size of the caller's buffer including the zero byte, so at most nameLength - 1 characters of
    // the text fit.
    uint32_t nameLength;
    std::string adapterLocation;
    uint32_t locationLength;
    std::string expectedName;     // followed by a zero byte, unless the length is 0
    std::string expectedLocation;
};

void PrintTo(const NameCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class NameLocationTest : public OpenedAdapter, public testing::WithParamInterface<NameCase>
{
};

TEST_P(NameLocationTest, CopiesEachTextCutToItsBufferWithAZeroByte)
{
    const auto& nameCase = GetParam();
    auto adapter = adapterOf(olderDriverClass, "a", slot);
    adapter.name = nameCase.adapterName;
    adapter.location = nameCase.adapterLocation;
    ASSERT_NO_FATAL_FAILURE(reopenWith(adapter));

    // Room beyond each length shows that nothing is written past it.
    char name[300];
    char location[300];
    // The arrays are 44 bytes larger than the longest length in the table, and the marker occurs
    // in none of the texts.
    std::memset(name, '#', sizeof name);
    std::memset(location, '#', sizeof location);
    EXPECT_EQ(handle->GetDeviceNameLocation(slot, name, nameCase.nameLength, location, nameCase.locationLength), 0);

    const auto check = [](const char* buffer, uint32_t length, const std::string& expected) {
        // With length 0 not even a zero byte may be written, so all 300 bytes must keep the
        // marker. For "Desk" in a 256-byte buffer, written is 5 and the other 295 bytes must be
        // untouched, which also rules out padding the rest of the buffer with zeros.
        const size_t written = length == 0 ? 0 : expected.size() + 1;
        if (length != 0)
        {
            EXPECT_EQ(std::string(buffer, expected.size()), expected);
            EXPECT_EQ(buffer[expected.size()], 0);
        }
        EXPECT_TRUE(allBytesAre(buffer + written, 300 - written, '#'));
    };
    check(name, nameCase.nameLength, nameCase.expectedName);
    check(location, nameCase.locationLength, nameCase.expectedLocation);
}

// Fills the 256-byte field to its end, leaving no zero byte in the driver's reply. Reading it as a
// plain C string would run on into whatever follows.
const std::string full(256, 'N');
const std::string fullLocation(256, 'L');

// A length of 16 keeps 15 characters, "A rather long a", and a length of 1 leaves room for the
// zero byte alone. Each text is cut by its own length, so a short name buffer does not shorten the
// location.
const NameCase nameCases[] = {
    { "ShortTexts", "Desk", 256, "Slot 2", 256, "Desk", "Slot 2" },
    { "NameFillingAll256BytesWithoutAZeroByte", full, 256, "Slot 2", 256, std::string(255, 'N'), "Slot 2" },
    { "LocationFillingAll256Bytes", "Desk", 256, fullLocation, 256, "Desk", std::string(255, 'L') },
    { "NameLength16", "A rather long adapter name", 16, "Slot 2", 256, "A rather long a", "Slot 2" },
    { "NameLength1", "Desk", 1, "Slot 2", 256, "", "Slot 2" },
    { "NameLength0", "Desk", 0, "Slot 2", 256, "", "Slot 2" },
    { "LocationLength16", "Desk", 256, full, 16, "Desk", std::string(15, 'N') },
};

INSTANTIATE_TEST_SUITE_P(Texts, NameLocationTest, testing::ValuesIn(nameCases), CaseName());

TEST_F(OpenedAdapter, CardInformationFillsEachBufferThatIsGiven)
{
    auto adapter = adapterOf(olderDriverClass, "a", slot);
    adapter.name = full;
    adapter.location = "Slot 2";
    ASSERT_NO_FATAL_FAILURE(reopenWith(adapter));

    std::memset(nameBuffer, 'x', 256);
    // Either buffer may be null and is then skipped, while the other is still filled. The name
    // takes up all 256 bytes in the driver, so its last character gives way to the zero byte.
    EXPECT_EQ(handle->GetCardInformation(connection(), nameBuffer, nullptr), 0);
    EXPECT_EQ(std::string(nameBuffer, 255), std::string(255, 'N'));
    EXPECT_EQ(nameBuffer[255], 0);

    std::memset(locationBuffer, 'y', 256);
    EXPECT_EQ(handle->GetCardInformation(connection(), nullptr, locationBuffer), 0);
    EXPECT_STREQ(locationBuffer, "Slot 2");
}

// ---- MIDI reads

struct ReadCase
{
    const char* name;
    size_t queued;                      // bytes the driver holds
    std::optional<uint32_t> reported;   // the length its reply reports, when forced
    // Passed as the size of the caller's buffer; the array behind it is larger.
    uint32_t maxBytes;
    uint32_t delivered;
    // Left empty, it skips the second read.
    std::optional<uint32_t> nextRead;   // what a second read delivers
};

void PrintTo(const ReadCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class MIDIReadTest : public OpenedAdapter, public testing::WithParamInterface<ReadCase>
{
};

TEST_P(MIDIReadTest, DeliversWhatOneCallGivesClampedToTheBufferAndTheBlock)
{
    const auto& readCase = GetParam();
    const auto fed = patternOf(readCase.queued);
    driver->feed(0, fed);
    driver->setReportedReadLength(0, readCase.reported);

    // The 64 bytes past the largest maxBytes reveal a write beyond the buffer size that was
    // passed.
    std::vector<uint8_t> buffer(16384 + 64, 0xee);
    uint32_t count = 77;
    EXPECT_EQ(handle->MIDIRead(slot, buffer.data(), readCase.maxBytes, &count), 0);
    // Fatal on a mismatch, because the comparisons below use count to form their ranges in buffer
    // and fed.
    ASSERT_EQ(count, readCase.delivered);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + count, fed.begin()));
    EXPECT_TRUE(allBytesAre(buffer.data() + count, buffer.size() - count, 0xee));

    // Shows whether bytes that did not fit are kept: with 100 queued and room for 50, the first
    // read delivers 50 and the second 0, so the remainder is gone.
    if (readCase.nextRead)
    {
        EXPECT_EQ(handle->MIDIRead(slot, buffer.data(), readCase.maxBytes, &count), 0);
        EXPECT_EQ(count, *readCase.nextRead);
    }
}

// A reported 5000 is cut to 2048, the data part of one block. 3000 bytes are queued in that case
// so that there is real data behind all 2048 delivered.
const ReadCase readCases[] = {
    { "DriverReports0", 0, std::nullopt, 16384, 0, std::nullopt },
    { "DriverReports100", 100, std::nullopt, 16384, 100, 0u },
    { "DriverReports5000", 3000, 5000u, 16384, 2048, std::nullopt },
    { "MaxBytes50DropsTheRest", 100, std::nullopt, 50, 50, 0u },
};

INSTANTIATE_TEST_SUITE_P(Replies, MIDIReadTest, testing::ValuesIn(readCases), CaseName());

// ---- MIDI writes

struct WriteCase
{
    const char* name;
    uint32_t length;
    // Data length of each expected call in order; together they must add up to length. An empty
    // list means that the driver is not called.
    std::vector<uint32_t> chunks;
};

void PrintTo(const WriteCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class MIDIWriteTest : public OpenedAdapter, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(MIDIWriteTest, SendsWholeBlocksOfAtMost2040Bytes10msApart)
{
    const auto& writeCase = GetParam();
    auto bytes = patternOf(writeCase.length);
    EXPECT_EQ(handle->MIDIWrite(slot, bytes.data(), writeCase.length), 0);

    const auto calls = driver->calls(0, DriverSelector::midiWrite);
    ASSERT_EQ(calls.size(), writeCase.chunks.size());
    size_t offset = 0;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        const auto& block = calls[i].structInput;
        // Fatal on a mismatch, since the checks below index into the block on the strength of its
        // size.
        ASSERT_EQ(block.size(), blockSize);
        const uint32_t length = writeCase.chunks[i];
        EXPECT_EQ(lengthOf(block), length) << "call " << i;
        EXPECT_TRUE(std::equal(block.begin() + 4, block.begin() + 4 + length, bytes.begin() + static_cast<long>(offset)))
            << "call " << i;
        // The unused tail has to be zero, so a short chunk must not carry bytes of the one before
        // it. In the 2041-byte case the second block holds 1 data byte and 2047 zeros.
        EXPECT_TRUE(allBytesAre(block.data() + 4 + length, blockSize - 4 - length, 0)) << "call " << i;
        offset += length;
        if (i > 0)
        {
            // Compares the times at which the driver recorded the calls, so the pause is measured
            // where it takes effect.
            EXPECT_GE(calls[i].time - calls[i - 1].time, pauseAtLeast) << "call " << i;
        }
    }
    EXPECT_EQ(offset, writeCase.length);
    EXPECT_EQ(driver->written(0), bytes);
}

// A chunk takes 2040 bytes although the block has room for 2048. 16384 is 8 * 2040 + 64, hence
// eight full chunks and a short one. Writing nothing succeeds.
const WriteCase writeCases[] = {
    { "Nothing", 0, {} },
    { "OneFullChunk", 2040, { 2040 } },
    { "OneByteMore", 2041, { 2040, 1 } },
    { "The16384BytesOfOneRelayRead", 16384, { 2040, 2040, 2040, 2040, 2040, 2040, 2040, 2040, 64 } },
};

INSTANTIATE_TEST_SUITE_P(Lengths, MIDIWriteTest, testing::ValuesIn(writeCases), CaseName());

// ---- MIDI writes that may give way between chunks

constexpr size_t never = SIZE_MAX;

struct GiveWayCase
{
    const char* name;
    uint32_t length;
    size_t declinedAsks;   // asks answered false before the first true
    uint64_t failingCall;  // the write call that fails, counted from 1; 0 for none
    // Giving way still counts as success, so only sent tells a shortened write from a complete
    // one.
    uint16_t result;
    size_t asks;
    size_t chunks;         // write calls the driver receives
    uint32_t sent;         // what the write reports as taken
};

void PrintTo(const GiveWayCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class MIDIWriteGivingWay : public OpenedAdapter, public testing::WithParamInterface<GiveWayCase>
{
};

TEST_P(MIDIWriteGivingWay, IsAskedBetweenChunksAndReportsWhatTheDriverTook)
{
    const auto& giveWay = GetParam();
    if (giveWay.failingCall != 0)
        driver->failCallNumber(0, DriverSelector::midiWrite, giveWay.failingCall);
    auto bytes = patternOf(giveWay.length);
    size_t asks = 0;
    // A start value that no case expects shows that sent is stored in every case, even with
    // nothing to write.
    uint32_t sent = 99999;

    // Counts each ask and agrees once the declined ones are used up: with declinedAsks at 2, asks
    // 1 and 2 answer false and ask 3 answers true.
    EXPECT_EQ(handle->MIDIWrite(slot, bytes.data(), giveWay.length, [&] { return ++asks > giveWay.declinedAsks; }, &sent),
              giveWay.result);
    EXPECT_EQ(asks, giveWay.asks);
    EXPECT_EQ(driver->calls(0, DriverSelector::midiWrite).size(), giveWay.chunks);
    EXPECT_EQ(sent, giveWay.sent);
    // The driver's own record has to match the reported count, so sent can be used as the offset
    // to resume from.
    EXPECT_EQ(driver->written(0), std::vector<uint8_t>(bytes.begin(), bytes.begin() + giveWay.sent));
}

// Asks happen only between chunks: nine chunks give eight asks, and a single chunk gives none.
// Agreeing on the third ask leaves 3 * 2040 = 6120 bytes sent. 5000 bytes would need three chunks;
// when the second call fails, it counts as a call but not towards sent.
const GiveWayCase giveWayCases[] = {
    { "NothingToWrite", 0, 0, 0, 0, 0, 0, 0 },
    { "OneChunkIsNotAskedAbout", 2040, 0, 0, 0, 0, 1, 2040 },
    { "GivingWayAfterTheFirstChunk", 16384, 0, 0, 0, 1, 1, 2040 },
    { "GivingWayAfterTheThirdChunk", 16384, 2, 0, 0, 3, 3, 6120 },
    { "NeverGivingWaySendsEveryChunk", 16384, never, 0, 0, 8, 9, 16384 },
    { "AFailedCallReportsTheChunksBeforeIt", 5000, never, 2, 1, 1, 2, 2040 },
};

INSTANTIATE_TEST_SUITE_P(Answers, MIDIWriteGivingWay, testing::ValuesIn(giveWayCases), CaseName());

// A pause before the first chunk or after the last would show in every try; the
// quickest of a few tries stays clear of scheduling noise.
TEST_F(OpenedAdapter, MIDIWritePausesNeitherBeforeTheFirstChunkNorAfterTheLast)
{
    // 2041 bytes make two chunks with one pause in between, and neither of the measured spans
    // includes that pause.
    auto bytes = patternOf(2041);
    auto quickestBefore = Clock::duration::max();
    auto quickestAfter = Clock::duration::max();
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // The driver keeps the calls of earlier attempts, so this count is also the index of the
        // current attempt's first call.
        const auto callsBefore = driver->calls(0, DriverSelector::midiWrite).size();
        const auto start = Clock::now();
        ASSERT_EQ(handle->MIDIWrite(slot, bytes.data(), 2041), 0);
        const auto end = Clock::now();
        const auto calls = driver->calls(0, DriverSelector::midiWrite);
        ASSERT_EQ(calls.size(), callsBefore + 2);
        quickestBefore = std::min(quickestBefore, calls[callsBefore].time - start);
        quickestAfter = std::min(quickestAfter, end - calls.back().time);
    }
    EXPECT_LT(quickestBefore, pauseAtLeast);
    EXPECT_LT(quickestAfter, pauseAtLeast);
}

TEST_F(OpenedAdapter, MIDIWriteWhoseSecondCallFailsStopsAtOnce)
{
    auto bytes = patternOf(5000);
    auto quickestReturn = Clock::duration::max();
    for (uint64_t attempt = 0; attempt < 5; ++attempt)
    {
        // Calls are numbered across all attempts and each attempt makes two, the failing one
        // included, so the second calls are numbers 2, 4, 6, 8 and 10. An attempt with a different
        // number of calls would shift the later ones, which the fatal size check below prevents.
        driver->failCallNumber(0, DriverSelector::midiWrite, 2 * attempt + 2);
        const auto callsBefore = driver->calls(0, DriverSelector::midiWrite).size();
        ASSERT_EQ(handle->MIDIWrite(slot, bytes.data(), 5000), 1);
        const auto end = Clock::now();

        const auto calls = driver->calls(0, DriverSelector::midiWrite);
        ASSERT_EQ(calls.size(), callsBefore + 2);
        EXPECT_EQ(lengthOf(calls[callsBefore].structInput), 2040u);
        // Measured from the failed call to the return, so a pause taken before giving up would
        // show.
        quickestReturn = std::min(quickestReturn, end - calls.back().time);
    }
    EXPECT_LT(quickestReturn, pauseAtLeast);

    // Each attempt starts again from the beginning of bytes, and the driver takes just the first
    // 2040 of them. Five attempts leave 10200 bytes, with nothing from the failed calls.
    std::vector<uint8_t> firstChunks;
    for (int attempt = 0; attempt < 5; ++attempt)
        firstChunks.insert(firstChunks.end(), bytes.begin(), bytes.begin() + 2040);
    EXPECT_EQ(driver->written(0), firstChunks);
}
} // namespace
