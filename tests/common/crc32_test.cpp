#include "common/crc32.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>
#if QV_HAVE_ZLIB
#include <zlib.h>
#endif

// zlib declares a crc32 of its own; this names ours.
static uint32_t ours(uint32_t crc, const void* data, size_t length) { return crc32(crc, data, length); }

// The sum by its definition, one bit at a time: no table, no words.
static uint32_t by_definition(uint32_t crc, const unsigned char* p, size_t length)
{
    crc = ~crc;
    while (length--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

static std::vector<unsigned char> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<unsigned char> data(n);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    return data;
}

// Every start alignment with every length up to several rounds of interleaved words, and a
// previous sum that is not 0, so each way into and out of the word loops is taken.
TEST(Crc32, AgreesWithTheDefinitionAtEveryAlignmentForShortLengths)
{
    std::mt19937 rng(7);
    const auto data = random_bytes(rng, 256);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length <= 200; ++length) {
            const uint32_t previous = rng();
            const uint32_t want = by_definition(previous, data.data() + offset, length);
            ASSERT_EQ(ours(previous, data.data() + offset, length), want) << "offset " << offset << " length " << length;
#if QV_HAVE_ZLIB
            ASSERT_EQ(::crc32(uLong{previous}, data.data() + offset, static_cast<uInt>(length)), want);
#endif
        }
    }
}

TEST(Crc32, AgreesWithZlibOverRandomLengthsAndAlignments)
{
    std::mt19937 rng(20261212);
    const auto data = random_bytes(rng, (1 << 20) + 64);
    for (int round = 0; round < 40; ++round) {
        const size_t offset = rng() % 64;
        const size_t length = round % 4 == 0 ? rng() % (data.size() - offset) : rng() % 70000;
        const uint32_t previous = round % 2 ? rng() : 0;
        const uint32_t got = ours(previous, data.data() + offset, length);
#if QV_HAVE_ZLIB
        EXPECT_EQ(got, ::crc32(uLong{previous}, data.data() + offset, static_cast<uInt>(length)))
            << "offset " << offset << " length " << length;
#else  // the cross build has no zlib
        EXPECT_EQ(got, by_definition(previous, data.data() + offset, length)) << "offset " << offset << " length " << length;
#endif
    }
}

TEST(Crc32, CheckValueAndEmptyInput)
{
    EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32(0, "", 0), 0u);
    EXPECT_EQ(crc32(0x12345678u, "", 0), 0x12345678u);
}

TEST(Crc32, ChainsOverRandomSplitsAndAgreesWithZlib)
{
    std::mt19937 rng(20261211);
    for (int round = 0; round < 50; ++round) {
        std::vector<unsigned char> data(rng() % 5000);
        for (auto& b : data)
            b = static_cast<unsigned char>(rng());
        const uint32_t whole = ours(0, data.data(), data.size());
#if QV_HAVE_ZLIB  // the cross build has no zlib; the check value above still holds there
        EXPECT_EQ(whole, ::crc32(0L, data.data(), static_cast<uInt>(data.size())));
#endif

        uint32_t chained = 0;
        size_t pos = 0;
        while (pos < data.size()) {
            size_t piece = std::min<size_t>(rng() % 2049, data.size() - pos);
            chained = ours(chained, data.data() + pos, piece);
            pos += piece;
        }
        EXPECT_EQ(chained, whole);
    }
}
