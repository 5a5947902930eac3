#pragma once

#include <cstdint>
#include <memory>

#include <juce_core/juce_core.h>

// A fixed-size circular queue of bytes with a lock of its own, between the system's
// MIDI callback (which adds whole messages) and the relay thread (which removes them).
// Additions and removals are all or nothing; a queue of size N holds at most N - 1 bytes.
class CByteQueue
{
public:
    CByteQueue();
    ~CByteQueue();

    CByteQueue(const CByteQueue&) = delete;
    CByteQueue& operator=(const CByteQueue&) = delete;

    // Replaces the storage and empties the queue; false when it could not be allocated.
    bool SetQueueSize(uint32_t size);
    // Stores the whole block, or nothing when the free space is not greater than its length.
    bool Add(const uint8_t* source, uint32_t length);
    // Takes exactly length bytes into destination (discarded when null), or nothing.
    bool Remove(uint8_t* destination, uint32_t length);
    uint32_t GetCount();

private:
    std::unique_ptr<uint8_t[]> m_pBuffer;
    uint32_t m_nQueueSize = 0;
    uint32_t m_nCount = 0;
    uint32_t m_nWritePos = 0;
    uint32_t m_nReadPos = 0;
    juce::CriticalSection m_Lock;
};
