#include "common/crc32.h"

#include <bit>
#include <cstring>
#include <pthread.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "words are taken apart low byte first");

namespace {

constexpr int WORD = 4;  // bytes per table step

// Independent sums run side by side over interleaved words, so that one sum's table lookups
// need not wait for another's. 32-bit ARM has registers for three besides the table bases.
constexpr int LANES = 3;

constexpr uint32_t byte_entry(uint32_t n)
{
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}
static_assert(byte_entry(1) == 0x77073096u);

struct Tables {
    // word[j][b]: byte b at position j of a word, carried to the end of that word.
    uint32_t word[WORD][256];
    // lane[j][b]: the same carried over a whole round of LANES words, to the next word of its lane.
    uint32_t lane[WORD][256];
};

inline uint32_t byte_step(const Tables& t, uint32_t crc, unsigned char b)
{
    return t.word[WORD - 1][(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Filled at the first call, so the 8 KiB live in memory and not in the program file.
Tables filled;
#if defined(__x86_64__)
bool has_clmul;
#endif
pthread_once_t filled_once = PTHREAD_ONCE_INIT;

void fill_tables()
{
#if defined(__x86_64__)
    unsigned a, b, c, d;
    has_clmul = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL);
#endif
    Tables& t = filled;
    for (uint32_t n = 0; n < 256; ++n)
        t.word[WORD - 1][n] = byte_entry(n);
    for (int j = 0; j < WORD; ++j) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = t.word[WORD - 1][n];
            for (int zeros = 1; zeros <= LANES * WORD - 1 - j; ++zeros) {
                c = byte_step(t, c, 0);
                if (zeros == WORD - 1 - j)
                    t.word[j][n] = c;
            }
            t.lane[j][n] = c;
        }
    }
}

const Tables& tables()
{
    pthread_once(&filled_once, fill_tables);
    return filled;
}

struct Steps {
    const uint32_t *b0, *b1, *b2, *b3;
};

Steps steps_of(const uint32_t (&t)[WORD][256])
{
    Steps s{t[0], t[1], t[2], t[3]};
#if defined(__arm__)
    // ARM reads base + index in one instruction only with the base in a register; left alone,
    // GCC shares one base among the four tables and adds an offset for every byte.
    asm("" : "+r"(s.b0), "+r"(s.b1), "+r"(s.b2), "+r"(s.b3));
#endif
    return s;
}

inline uint32_t step(const Steps& s, uint32_t x)
{
    return s.b0[x & 0xFF] ^ s.b1[(x >> 8) & 0xFF] ^ s.b2[(x >> 16) & 0xFF] ^ s.b3[x >> 24];
}

inline uint32_t load_word(const unsigned char* p)
{
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

#if defined(__x86_64__)
// x86_64 multiplies polynomials over GF(2) in one instruction (PCLMULQDQ): 16-byte blocks are
// folded forward onto later ones, four streams at a time, and only the last 16 bytes go through
// the tables. A block's first 8 bytes hold its higher powers of x, bit 0 the highest.

// x^n mod the generator, with the coefficient of x^d at bit 63 - d, as the block halves hold them.
constexpr uint64_t x_power(int n)
{
    uint64_t r = 1;
    for (int k = 0; k < n; ++k)
        r = (r << 1) ^ ((r >> 31 & 1) ? 0x104C11DB7u : 0);
    uint64_t reflected = 0;
    for (int d = 0; d < 32; ++d)
        reflected |= (r >> d & 1) << (63 - d);
    return reflected;
}

// Constants that carry a block `bits` further: its first half sits 64 bits higher than its
// second, and the product of two such halves comes out one power of x higher, so each constant
// is one power lower.
struct Fold {
    uint64_t first, second;
};
constexpr Fold fold_by(int bits) { return {x_power(bits + 63), x_power(bits - 1)}; }

__attribute__((target("pclmul"))) inline __m128i fold(__m128i block, Fold k)
{
    const __m128i kk = _mm_set_epi64x(static_cast<long long>(k.second), static_cast<long long>(k.first));
    return _mm_xor_si128(_mm_clmulepi64_si128(block, kk, 0x00), _mm_clmulepi64_si128(block, kk, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i load_block(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Carries the running value over every whole 16-byte block of p (at least four of them); p and
// length move past them.
__attribute__((target("pclmul"))) uint32_t fold_blocks(uint32_t crc, const unsigned char*& p, size_t& length)
{
    constexpr Fold by1 = fold_by(128), by2 = fold_by(256), by3 = fold_by(384), by4 = fold_by(512);
    __m128i x0 = _mm_xor_si128(load_block(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load_block(p + 16), x2 = load_block(p + 32), x3 = load_block(p + 48);
    for (p += 64, length -= 64; length >= 64; p += 64, length -= 64) {
        x0 = _mm_xor_si128(fold(x0, by4), load_block(p));
        x1 = _mm_xor_si128(fold(x1, by4), load_block(p + 16));
        x2 = _mm_xor_si128(fold(x2, by4), load_block(p + 32));
        x3 = _mm_xor_si128(fold(x3, by4), load_block(p + 48));
    }
    __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, by3), fold(x1, by2)), _mm_xor_si128(fold(x2, by1), x3));
    for (; length >= 16; p += 16, length -= 16)
        x = _mm_xor_si128(fold(x, by1), load_block(p));

    // What is left is congruent to these 16 bytes alone.
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    const Steps word = steps_of(tables().word);
    uint32_t sum = 0;
    for (int at = 0; at < 16; at += WORD)
        sum = step(word, load_word(last + at) ^ sum);
    return sum;
}
#endif

}  // namespace

uint32_t crc32(uint32_t crc, const void* data, size_t length)
{
    const Tables& t = tables();
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
#if defined(__x86_64__)
    if (length >= 64 && has_clmul)
        crc = fold_blocks(crc, p, length);
#endif
    for (; length > 0 && reinterpret_cast<uintptr_t>(p) % WORD != 0; --length)
        crc = byte_step(t, crc, *p++);

    constexpr size_t ROUND = LANES * WORD;
    if (const size_t rounds = length / ROUND; rounds > 1) {
        const Steps lane = steps_of(t.lane);
        uint32_t sum[LANES] = {crc};
        for (size_t r = 1; r < rounds; ++r, p += ROUND) {
#pragma GCC unroll 8
            for (int l = 0; l < LANES; ++l)
                sum[l] = step(lane, load_word(p + l * WORD) ^ sum[l]);
        }
        // The last round joins the lanes: each sum meets the word it was carried to.
        const Steps word = steps_of(t.word);
        crc = 0;
        for (int l = 0; l < LANES; ++l)
            crc = step(word, load_word(p + l * WORD) ^ sum[l] ^ crc);
        length -= rounds * ROUND;
        p += ROUND;
    }
    const Steps word = steps_of(t.word);
    for (; length >= WORD; length -= WORD, p += WORD)
        crc = step(word, load_word(p) ^ crc);
    for (; length > 0; --length)
        crc = byte_step(t, crc, *p++);
    return ~crc;
}
