// The components' SHA-256: which engine a camera's kernel gets, and that the kernel's, used
// through its sockets, gives BearSSL's digests or fails without a word of a wrong one.
#include "sim/sim.h"
#include "tests/support/run.h"
#include "update/image/hash.h"
#include "update/image/manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

// Builds one /proc/crypto record as "field : value" lines closed by a blank line. The default
// extra gives a passing self-test and a non-internal driver; a case that passes its own extra
// replaces both lines, so "internal : yes" leaves no self-test line at all.
std::string crypto_entry(const std::string& name, const std::string& driver, int priority,
                         const std::string& extra = "selftest     : passed\ninternal     : no\n")
{
    return "name         : " + name + "\ndriver       : " + driver + "\nmodule       : kernel\npriority     : " +
           std::to_string(priority) + "\nrefcnt       : 1\n" + extra + "type         : shash\n\n";
}

// The probe cases depend on these priorities: neon at 250 outranks generic at 100.
const std::string generic = crypto_entry("sha256", "sha256-generic", 100);
const std::string neon = crypto_entry("sha256", "sha256-neon", 250);

class HashTest : public testing::Test {
protected:
    TempDir dir;

    // A kernel with this /proc/crypto (none when empty) and, with sockets, AF_ALG hashes.
    void kernel(const std::string& crypto, bool sockets)
    {
        // An empty string writes no /proc/crypto at all; the NoProcCrypto case depends on this.
        if (!crypto.empty())
            write_file(dir / "proc/crypto", crypto);
        if (sockets)
            write_file(dir / "sim/af_alg", "");
        // The scratch folder is made the camera's root before sim_reset, and every fault file is
        // written before this call.
        setenv("CAMSIM_ROOT", dir.path().c_str(), 1);
        sim_reset();
    }
    // Unsets the root and resets again so that no later test in the process runs against this
    // scratch kernel.
    void TearDown() override
    {
        unsetenv("CAMSIM_ROOT");
        sim_reset();
    }
};

// driver_or_reason is compared with the chosen driver when the kernel engine wins, and with the
// reason for falling back otherwise.
struct ProbeCase {
    const char* name;
    std::string crypto;
    bool sockets;
    HashEngine engine;
    std::string driver_or_reason;
};

class Probe : public HashTest, public testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, TheKernelsHashOnlyWhereItIsFasterAndBound)
{
    kernel(GetParam().crypto, GetParam().sockets);
    const HashChoice choice = hash_engine_probe();
    EXPECT_EQ(choice.engine, GetParam().engine);
    // Only one of driver and reason is compared, picked by the engine, so one expected string
    // serves both kinds of case.
    EXPECT_EQ(choice.engine == HashEngine::kernel ? choice.driver : choice.reason, GetParam().driver_or_reason);
}

// Each case's name becomes its test name through the lambda, so a failure names the kernel set-up.
INSTANTIATE_TEST_SUITE_P(
    Kernels, Probe,
    testing::Values(
        // The highest priority wins; an internal helper or one that failed its self-test never does.
        ProbeCase{"FasterDriver",
                  generic + neon + crypto_entry("sha256", "__sha256-ce", 400, "internal     : yes\n") +
                      crypto_entry("sha256", "sha256-broken", 300, "selftest     : unknown\n") +
                      crypto_entry("sha224", "sha224-ce", 500),
                  true, HashEngine::kernel, "sha256-neon"},
        ProbeCase{"OnlyTheGenericDriver", generic, true, HashEngine::bearssl,
                  "the kernel's is its generic C code (sha256-generic)"},
        ProbeCase{"NoSockets", generic + neon, false, HashEngine::bearssl,
                  "no AF_ALG hash socket for sha256-neon: Address family not supported by protocol"},
        ProbeCase{"NoSha256", crypto_entry("sha224", "sha224-neon", 250), true, HashEngine::bearssl,
                  "no sha256 in /proc/crypto"},
        ProbeCase{"NoProcCrypto", "", true, HashEngine::bearssl, "/proc/crypto: No such file or directory"}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// A fixed pattern that does not repeat every 256 bytes. For example, i=1 gives 131, and i=256
// gives 256*131=33536 (0 mod 256) plus 256>>8=1, so 1.
std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    return b;
}

// Reference digest, computed in one call with Sha256, that the kernel's pieced result must equal.
Digest bearssl_of(const std::vector<uint8_t>& data)
{
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.out();
}

// Fed in uneven pieces through the sockets, each size across SHA-256's 64-byte blocks gives the
// digest of the whole: the input stays open from one piece to the next.
TEST_F(HashTest, TheKernelsHashInPiecesGivesTheDigestOfTheWhole)
{
    kernel(generic + neon, true);
    const HashChoice choice = hash_engine_probe();
    ASSERT_EQ(choice.engine, HashEngine::kernel);
    // 55 and 56 straddle the point where SHA-256's padding and length no longer fit in one block;
    // the others sit around multiples of 64 and beyond.
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 2048, 4097}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> data = bytes(size);
        ComponentHash hash(choice);
        // Piece lengths run 1, 4, 13, 40, 24, 73, 26, …, so pieces start and end at uneven places
        // across the blocks. The final piece is clipped to what remains, and size 0 makes no
        // update call.
        for (size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 % 97 + 1)
            hash.update(data.data() + at, std::min(piece, size - at));
        // Zeroed first, so the digest comparison depends only on what out writes.
        Digest got{};
        EXPECT_EQ(hash.out(&got), 0);
        EXPECT_EQ(got, bearssl_of(data));
    }
}

TEST_F(HashTest, AKernelFailureAnywhereIsTheOutcomeNeverAnotherDigest)
{
    struct Case {
        const char* fault;
        int err;
    };
    // Each fault line names a call on the AF_ALG sockets and the errno it fails with; out must
    // return that same errno.
    for (const Case& c : {Case{"fail send AF_ALG 3 EIO\n", EIO}, Case{"fail accept AF_ALG 1 EMFILE\n", EMFILE},
                          Case{"fail read AF_ALG 1 ENOMEM\n", ENOMEM}}) {
        SCOPED_TRACE(c.fault);
        write_file(dir / "sim/faults", c.fault);
        kernel(generic + neon, true);
        const HashChoice choice = hash_engine_probe();
        ASSERT_EQ(choice.engine, HashEngine::kernel);
        const std::vector<uint8_t> data = bytes(5 * 2048);
        ComponentHash hash(choice);
        // Return values of update are not checked: the failure must surface through out alone,
        // whichever call failed.
        for (size_t at = 0; at < data.size(); at += 2048)
            hash.update(data.data() + at, 2048);
        Digest got{};
        EXPECT_EQ(hash.out(&got), c.err);
    }
}

}  // namespace
