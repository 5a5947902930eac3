/*
 * Talks to the adapters' kernel driver through IOKit user-client connections. Open walks the
 * services of one driver class, checks what each connection reports and files it in m_Connection
 * under its instance number. The calls that take a slot look the connection up there and treat 0
 * as no adapter. MIDI data travels in blocks of fixed size with a length in front, a long write as
 * a series of them. The handle takes no lock, so callers on several threads must serialise their
 * calls.
 */
#include "driver/CMixerAPI.h"

#include <IOKit/IOKitLib.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

bool gbUseOldDriverClass = true;

namespace
{
constexpr const char* olderDriverClass = "com_ZorvWorks_driver_KelvaraDevice";
constexpr const char* newerDriverClass = "ZorvAudioDevice";

// Instance numbers 0 to 7 index m_Connection and m_DeviceID, so this must not exceed the size of
// those arrays.
constexpr uint32_t slotCount = 8;
constexpr uint32_t requiredInterfaceVersion = 5;

// These select the driver's methods by number, so they can change only together with the driver.
enum Selector : uint32_t
{
    selectorGetCardInformation = 0,
    selectorGetInterfaceVersion = 1,
    selectorGetDeviceInstanceNumber = 3,
    selectorGetDeviceID = 4,
    selectorMIDIStart = 24,
    selectorMIDIStop = 25,
    selectorMIDIRead = 26,
    selectorMIDIWrite = 27
};

constexpr size_t textFieldSize = 256;

struct CardInformation
{
    char name[textFieldSize];
    char location[textFieldSize];
};
static_assert(sizeof(CardInformation) == 512);

constexpr uint32_t blockDataSize = 2048;
constexpr uint32_t writeChunkSize = 2040;
constexpr uint32_t writePauseMs = 10;

// The length comes first, then the data: 4 + 2048 = 2052 bytes. The whole block is passed however
// few bytes the length covers.
struct MIDITransferBlock
{
    uint32_t length;
    uint8_t data[blockDataSize];
};
static_assert(sizeof(MIDITransferBlock) == 2052);

uint32_t connectionOf(const CMixerAPI& handle, uint16_t slot)
{
    // An empty slot and an index out of range look the same to callers: an adapterIndex of -1
    // arrives here as 65535 and gives 0.
    return slot < slotCount ? handle.m_Connection[slot] : 0;
}

// The text of a field up to its first zero byte, cut to fit `size` bytes with its zero.
void copyText(char* destination, size_t size, const char* field)
{
    // There is no room even for the zero, and size - 1 below would wrap to a huge value.
    if (size == 0)
        return;
    // A 256-byte field without a zero, copied to a 256-byte buffer, gives min(256, 255) = 255
    // characters and the zero.
    const size_t length = std::min(strnlen(field, textFieldSize), size - 1);
    std::memcpy(destination, field, length);
    destination[length] = 0;
}

kern_return_t callForScalar(uint32_t connection, uint32_t selector, const uint64_t* inputs,
                            uint32_t inputCount, uint64_t& output)
{
    // On entry this is the room in output, one value; the call replaces it with the number
    // returned.
    uint32_t outputCount = 1;
    return IOConnectCallScalarMethod(connection, selector, inputs, inputCount, &output, &outputCount);
}

uint16_t callWithoutValues(uint32_t connection, uint32_t selector)
{
    if (connection == 0)
        return 1;
    return IOConnectCallScalarMethod(connection, selector, nullptr, 0, nullptr, nullptr) == KERN_SUCCESS ? 0 : 1;
}

// length must not exceed the 2048 bytes of data; MIDIWrite keeps it to 2040. The block starts
// zeroed, so a short chunk carries no stray stack bytes behind its data.
kern_return_t writeChunk(uint32_t connection, const uint8_t* bytes, uint32_t length)
{
    MIDITransferBlock block = {};
    block.length = length;
    std::memcpy(block.data, bytes, length);
    return IOConnectCallStructMethod(connection, selectorMIDIWrite, &block, sizeof block, nullptr, nullptr);
}

void pauseBetweenChunks()
{
    juce::Time::waitForMillisecondCounter(juce::Time::getMillisecondCounter() + writePauseMs);
}

// Files the connection under the instance number its adapter reports once it passes
// the checks; otherwise closes it.
void keepIfAdapterAnswers(CMixerAPI& handle, io_connect_t connection)
{
    uint32_t version = 0;
    // The version must match exactly: 4 and 6 are both refused.
    if (handle.GetInterfaceVersion(connection, &version) != 0 || version != requiredInterfaceVersion)
    {
        IOServiceClose(connection);
        return;
    }

    uint32_t instanceNumber = 0;
    if (handle.GetDeviceInstanceNumber(connection, &instanceNumber) != 0 || instanceNumber >= slotCount)
    {
        IOServiceClose(connection);
        return;
    }

    // Two adapters reporting one number: the later takes the slot, and the earlier
    // connection is closed rather than left open without a slot.
    if (handle.m_Connection[instanceNumber] != 0)
        IOServiceClose(handle.m_Connection[instanceNumber]);
    handle.m_Connection[instanceNumber] = connection;

    // Only whether the call succeeds matters here, so no texts are asked for. The connection is
    // already filed, so a failure must empty the slot as well as close it.
    if (handle.GetCardInformation(connection, nullptr, nullptr) != 0)
    {
        IOServiceClose(connection);
        handle.m_Connection[instanceNumber] = 0;
        return;
    }
    ++handle.m_nAdapterCount;
}

void openAdaptersOfClass(CMixerAPI& handle, const char* driverClass)
{
    mach_port_t masterPort = MACH_PORT_NULL;
    if (IOMasterPort(MACH_PORT_NULL, &masterPort) != KERN_SUCCESS)
        return;

    io_iterator_t iterator = 0;
    // IOServiceGetMatchingServices consumes the matching dictionary, so it is not released here.
    if (IOServiceGetMatchingServices(masterPort, IOServiceMatching(driverClass), &iterator) != KERN_SUCCESS)
        return;

    while (const io_service_t service = IOIteratorNext(iterator))
    {
        io_connect_t connection = 0;
        const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connection);
        // The connection does not depend on this reference, so it is released whether or not the
        // open succeeded.
        IOObjectRelease(service);
        if (opened == KERN_SUCCESS)
            keepIfAdapterAnswers(handle, connection);
    }
    IOObjectRelease(iterator);
}
} // namespace

CMixerAPI::CMixerAPI() = default;

CMixerAPI::~CMixerAPI()
{
    Close();
}

uint16_t CMixerAPI::Open()
{
    m_nAdapterCount = 0;
    openAdaptersOfClass(*this, gbUseOldDriverClass ? olderDriverClass : newerDriverClass);

    if (m_nAdapterCount == 0 && gbUseOldDriverClass)
    {
        // Cleared before the retry, so Open calls itself at most once.
        gbUseOldDriverClass = false;
        return Open();
    }
    if (m_nAdapterCount != 0)
        return 0;

    Close();
    return 1;
}

uint16_t CMixerAPI::Close()
{
    for (auto& connection : m_Connection)
    {
        if (connection != 0)
        {
            IOServiceClose(connection);
            // Zero marks the slot empty, so the destructor can call Close again after an explicit
            // one.
            connection = 0;
        }
    }
    return 0;
}

// No lengths are passed, so name and location must each have room for 256 bytes; either may be
// null.
uint16_t CMixerAPI::GetCardInformation(uint32_t connection, char* name, char* location)
{
    CardInformation reply = {};
    size_t replySize = sizeof reply;
    if (IOConnectCallMethod(connection, selectorGetCardInformation, nullptr, 0, nullptr, 0,
                            nullptr, nullptr, &reply, &replySize) != KERN_SUCCESS)
        return 1;

    if (name != nullptr)
        copyText(name, textFieldSize, reply.name);
    if (location != nullptr)
        copyText(location, textFieldSize, reply.location);
    return 0;
}

// On failure version is left untouched, so the result has to be tested before the value is used.
uint16_t CMixerAPI::GetInterfaceVersion(uint32_t connection, uint32_t* version)
{
    uint64_t output = 0;
    if (callForScalar(connection, selectorGetInterfaceVersion, nullptr, 0, output) != KERN_SUCCESS)
        return 1;
    *version = static_cast<uint32_t>(output);
    return 0;
}

uint16_t CMixerAPI::GetDeviceInstanceNumber(uint32_t connection, uint32_t* instanceNumber)
{
    uint64_t output = 0;
    if (callForScalar(connection, selectorGetDeviceInstanceNumber, nullptr, 0, output) != KERN_SUCCESS)
        return 1;
    *instanceNumber = static_cast<uint32_t>(output);
    return 0;
}

uint16_t CMixerAPI::GetDeviceID(uint16_t slot)
{
    if (slot >= slotCount)
        return 0;

    uint16_t deviceID = 0;
    if (const auto connection = m_Connection[slot]; connection != 0)
    {
        const uint64_t inputs[] = { 48, 51, 240, 0 };
        uint64_t output = 0;
        if (callForScalar(connection, selectorGetDeviceID, inputs, 4, output) == KERN_SUCCESS)
            deviceID = static_cast<uint16_t>(output);
    }
    // An empty slot or a failed call stores 0 as well, so no ID from an earlier call remains.
    m_DeviceID[slot] = deviceID;
    return deviceID;
}

// Goes through two 256-byte buffers, the size GetCardInformation needs, and then cuts each text to
// the caller's length. Only a slot without a connection gives 1.
uint16_t CMixerAPI::GetDeviceNameLocation(uint16_t slot, char* name, uint32_t nameLength,
                                          char* location, uint32_t locationLength)
{
    const auto connection = connectionOf(*this, slot);
    if (connection == 0)
        return 1;

    // A failed call leaves both texts empty.
    char cardName[textFieldSize] = {};
    char cardLocation[textFieldSize] = {};
    GetCardInformation(connection, cardName, cardLocation);

    copyText(name, nameLength, cardName);
    copyText(location, locationLength, cardLocation);
    return 0;
}

uint16_t CMixerAPI::MIDIStart(uint16_t slot)
{
    return callWithoutValues(connectionOf(*this, slot), selectorMIDIStart);
}

uint16_t CMixerAPI::MIDIStop(uint16_t slot)
{
    return callWithoutValues(connectionOf(*this, slot), selectorMIDIStop);
}

uint16_t CMixerAPI::MIDIRead(uint16_t slot, uint8_t* buffer, uint32_t maxBytes, uint32_t* bytesRead)
{
    *bytesRead = 0;
    const auto connection = connectionOf(*this, slot);
    if (connection == 0)
        return 1;

    MIDITransferBlock block = {};
    block.length = blockDataSize;
    size_t blockSize = sizeof block;
    if (IOConnectCallStructMethod(connection, selectorMIDIRead, nullptr, 0, &block, &blockSize) != KERN_SUCCESS)
        return 1;

    // No data waiting is a success with bytesRead 0, and buffer stays untouched.
    if (block.length == 0)
        return 0;

    // Bytes beyond maxBytes are dropped; the next read gets what the driver delivers next.
    const uint32_t delivered = std::min({ block.length, maxBytes, blockDataSize });
    // The block size is a limit too: a reported length of 3000 with room for 16384 copies 2048
    // bytes and does not read past the block.
    std::memcpy(buffer, block.data, delivered);
    *bytesRead = delivered;
    return 0;
}

uint16_t CMixerAPI::MIDIWrite(uint16_t slot, uint8_t* buffer, uint32_t length,
                              const std::function<bool()>& shouldGiveWay, uint32_t* bytesSent)
{
    uint32_t unreported = 0;
    // Counting straight into the caller's variable keeps it right on every return, also when a
    // later chunk fails.
    uint32_t& sent = bytesSent != nullptr ? *bytesSent : unreported;
    sent = 0;
    if (length == 0)
        return 0;
    const auto connection = connectionOf(*this, slot);
    if (connection == 0)
        return 1;

    // Chunks of 2040 bytes, not the 2048 the block holds, 10 ms apart.
    for (;;)
    {
        // A write of 5000 bytes goes out as 2040, 2040 and 920, with two pauses.
        const uint32_t chunk = std::min(length - sent, writeChunkSize);
        if (writeChunk(connection, buffer + sent, chunk) != KERN_SUCCESS)
            return 1;
        sent += chunk;
        // Asked only after a chunk has gone out and while bytes remain, so a write that gives way
        // has still sent at least one chunk.
        if (sent == length || (shouldGiveWay && shouldGiveWay()))
            return 0;
        pauseBetweenChunks();
    }
}
