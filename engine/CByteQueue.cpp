/*
 * Moves bytes through a ring: Add and Remove each advance their own position, which returns to 0
 * at the queue size, while a shared count tells full from empty. SetQueueSize has to succeed
 * first; until then the size is 0 and Add refuses everything.
 */
#include "engine/CByteQueue.h"

#include <new>

CByteQueue::CByteQueue() = default;

CByteQueue::~CByteQueue() = default;

bool CByteQueue::SetQueueSize(uint32_t size)
{
    const juce::ScopedLock lock(m_Lock);

    m_pBuffer.reset();
    m_pBuffer.reset(new (std::nothrow) uint8_t[size]);
    m_nQueueSize = m_pBuffer != nullptr ? size : 0;
    m_nCount = 0;
    m_nWritePos = 0;
    m_nReadPos = 0;
    return m_pBuffer != nullptr;
}

bool CByteQueue::Add(const uint8_t* source, uint32_t length)
{
    const juce::ScopedLock lock(m_Lock);

    // The count never exceeds the size, so the unsigned subtraction cannot wrap. With size 8 and 5
    // held, 2 bytes fit and 3 are refused.
    if (m_nQueueSize - m_nCount <= length)
        return false;

    for (uint32_t i = 0; i < length; ++i)
    {
        m_pBuffer[m_nWritePos] = source[i];
        ++m_nCount;
        if (++m_nWritePos == m_nQueueSize)
            m_nWritePos = 0;
    }
    return true;
}

bool CByteQueue::Remove(uint8_t* destination, uint32_t length)
{
    const juce::ScopedLock lock(m_Lock);

    if (m_nCount < length)
        return false;

    for (uint32_t i = 0; i < length; ++i)
    {
        if (destination != nullptr)
            destination[i] = m_pBuffer[m_nReadPos];
        --m_nCount;
        if (++m_nReadPos == m_nQueueSize)
            m_nReadPos = 0;
    }
    return true;
}

uint32_t CByteQueue::GetCount()
{
    const juce::ScopedLock lock(m_Lock);
    return m_nCount;
}
