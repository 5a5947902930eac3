/*
 * Pins down how CByteQueue stores and returns bytes: how much fits, what a refused call leaves
 * behind, order across the end of the storage, resizing, and one adding thread against one
 * removing thread. A queue sized to n holds at most n - 1 bytes, and most expected values follow
 * from that. Add and Remove handle a block completely or not at all. SetQueueSize has to come
 * before the first Add, and calling it again drops the contents.
 */
#include "engine/CByteQueue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace
{
// Counts up from first and wraps from 255 to 0, so bytes that are lost or out of place show in a
// comparison. bytes(5, 10) gives 10 to 14.
std::vector<uint8_t> bytes(size_t count, uint8_t first = 0)
{
    std::vector<uint8_t> block(count);
    std::iota(block.begin(), block.end(), first);
    return block;
}

// With a size of 4096 a block fits when length is less than 4096 - queued: after 4000 bytes 96 are
// free, so 95 fit and 96 do not.
struct Capacity
{
    const char* name;
    uint32_t queued;  // added to the sized queue first
    uint32_t length;  // then this block
    bool fits;
};

class ByteQueueCapacity : public testing::TestWithParam<Capacity>
{
};
} // namespace

TEST_P(ByteQueueCapacity, StoresABlockOnlyWhenTheFreeSpaceIsGreaterThanItsLength)
{
    const auto c = GetParam();
    CByteQueue queue;
    ASSERT_TRUE(queue.SetQueueSize(4096));
    const auto first = bytes(c.queued);
    // For the cases with nothing queued this adds zero bytes, which a sized queue must accept.
    ASSERT_TRUE(queue.Add(first.data(), c.queued));

    const auto block = bytes(c.length, 7);
    EXPECT_EQ(queue.Add(block.data(), c.length), c.fits);
    // A refused block leaves the count as it was; no part of it is stored.
    EXPECT_EQ(queue.GetCount(), c.queued + (c.fits ? c.length : 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteQueueCapacity,
    testing::Values(Capacity { "FullSizeLessOneIntoEmpty", 0, 4095, true },
                    Capacity { "FullSizeNever", 0, 4096, false },
                    Capacity { "OneMoreThanEverFits", 0, 4097, false },
                    Capacity { "OneIntoFullQueue", 4095, 1, false },
                    Capacity { "NothingIntoFullQueue", 4095, 0, true },
                    Capacity { "ExactlyTheRoomLeft", 4000, 95, true },
                    Capacity { "OneMoreThanTheRoomLeft", 4000, 96, false }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Without storage the free space is 0, which is not greater than even a length of 0, so the empty
// block is refused too. Removing asks only for as many bytes as are queued, and 0 of 0 is enough.
TEST(ByteQueue, NeverSizedRefusesEveryAddButRemovesNothingSuccessfully)
{
    CByteQueue queue;
    const uint8_t one = 1;
    EXPECT_FALSE(queue.Add(&one, 0));
    EXPECT_FALSE(queue.Add(&one, 1));
    EXPECT_TRUE(queue.Remove(nullptr, 0));
    EXPECT_FALSE(queue.Remove(nullptr, 1));
    EXPECT_EQ(queue.GetCount(), 0u);
}

TEST(ByteQueue, WrapsAroundTheEndOfItsStorageKeepingOrder)
{
    CByteQueue queue;
    ASSERT_TRUE(queue.SetQueueSize(4096));
    // Adding and discarding 4094 bytes leaves the queue empty with both positions two short of the
    // end, so the next three bytes have to wrap.
    const auto filler = bytes(4094);
    ASSERT_TRUE(queue.Add(filler.data(), 4094));
    ASSERT_TRUE(queue.Remove(nullptr, 4094));

    // stored at 4094, 4095 and 0
    const std::vector<uint8_t> across { 0xf0, 0x7e, 0xf7 };
    ASSERT_TRUE(queue.Add(across.data(), 3));
    std::vector<uint8_t> out(3);
    ASSERT_TRUE(queue.Remove(out.data(), 3));
    EXPECT_EQ(out, across);

    // both positions now at 1: the whole capacity still comes back in order
    const auto whole = bytes(4095, 3);
    // The 4095 bytes fill indexes 1 to 4095, one less than the storage has, so a full queue stays
    // distinct from an empty one.
    ASSERT_TRUE(queue.Add(whole.data(), 4095));
    std::vector<uint8_t> back(4095);
    ASSERT_TRUE(queue.Remove(back.data(), 4095));
    EXPECT_EQ(back, whole);
}

TEST(ByteQueue, FailedRemovalTakesNothingAndNullDestinationDiscards)
{
    CByteQueue queue;
    ASSERT_TRUE(queue.SetQueueSize(16));
    const auto block = bytes(5, 10);
    ASSERT_TRUE(queue.Add(block.data(), 5));

    // The fill value would reveal bytes copied by a removal that then reports failure.
    std::vector<uint8_t> out(6, 0xaa);
    EXPECT_FALSE(queue.Remove(out.data(), 6));
    EXPECT_EQ(out, std::vector<uint8_t>(6, 0xaa));
    EXPECT_EQ(queue.GetCount(), 5u);

    // Drops 10 and 11, so the next removal starts at 12.
    EXPECT_TRUE(queue.Remove(nullptr, 2));
    out.resize(3);
    ASSERT_TRUE(queue.Remove(out.data(), 3));
    EXPECT_EQ(out, (std::vector<uint8_t> { 12, 13, 14 }));
}

// Covers the same size again, a smaller one, and 1. Each time 60 bytes are still queued and the
// read position has moved on to 40, so a resize has to reset both positions and contents.
TEST(ByteQueue, ResizingEmptiesItWhateverTheSize)
{
    for (const uint32_t size : { 4096u, 16u, 1u })
    {
        CByteQueue queue;
        ASSERT_TRUE(queue.SetQueueSize(4096));
        const auto block = bytes(100);
        ASSERT_TRUE(queue.Add(block.data(), 100));
        ASSERT_TRUE(queue.Remove(nullptr, 40));

        ASSERT_TRUE(queue.SetQueueSize(size));
        EXPECT_EQ(queue.GetCount(), 0u);
        EXPECT_FALSE(queue.Remove(nullptr, 1));
        // A queue of size 1 has room for 1 - 1 = 0 bytes, so a block of one byte could not be
        // added.
        if (size > 1)
        {
            const uint8_t fresh[] = { 42 };
            ASSERT_TRUE(queue.Add(fresh, 1));
            uint8_t out = 0;
            ASSERT_TRUE(queue.Remove(&out, 1));
            EXPECT_EQ(out, 42);
        }
    }
}

TEST(ByteQueue, OneAddingThreadAgainstOneRemovingThreadKeepsBlocksWholeAndInOrder)
{
    CByteQueue queue;
    ASSERT_TRUE(queue.SetQueueSize(4096));

    constexpr int blockCount = 20000;
    // Touched only by the adding thread until the join, so it needs no lock.
    std::vector<uint8_t> sent;
    std::thread adder([&] {
        for (int i = 0; i < blockCount; ++i)
        {
            // blocks of 1 to 300 bytes whose bytes all carry the block's number
            const auto length = static_cast<uint32_t>(1 + (i * 37) % 300);
            const std::vector<uint8_t> block(length, static_cast<uint8_t>(i));
            // Add refuses while there is too little room, and the same block is tried again. With
            // at most 300 bytes each block fits once the reader has caught up.
            while (!queue.Add(block.data(), length))
                std::this_thread::yield();
            sent.insert(sent.end(), block.begin(), block.end());
        }
    });

    // Computed from the same length formula, so the reader knows when to stop without looking at
    // sent. Block 0 has 1 byte, block 1 has 38 and block 9 has 1 + 333 % 300 = 34.
    size_t expectedTotal = 0;
    for (int i = 0; i < blockCount; ++i)
        expectedTotal += static_cast<size_t>(1 + (i * 37) % 300);

    std::vector<uint8_t> received;
    // Larger than the 4095 bytes the queue can hold, so any count fits.
    std::vector<uint8_t> chunk(16384);
    while (received.size() < expectedTotal)
    {
        // Only this thread removes, so the count can only grow before the Remove below, and that
        // many bytes are certain to be there. A count of 0 removes nothing and the loop goes round
        // again.
        const auto count = queue.GetCount();
        ASSERT_TRUE(queue.Remove(chunk.data(), count)) << "a counted removal never fails";
        received.insert(received.end(), chunk.begin(), chunk.begin() + count);
    }
    adder.join();
    EXPECT_EQ(received, sent);
}
