// The project's crc32 against zlib's, side by side in one process: the same 64 MiB fed in
// pieces of 1 KiB and of 1 MiB. Ends with the ratio of their throughputs (zlib's time over
// ours, median of the repetitions): 1.0 or more means ours is at least as fast. Beside them
// BearSSL's SHA-256, which a signed install adds, in the read-back's 2 KiB pages and 64 KiB pieces.
#include "common/crc32.h"

#include <bearssl/bearssl_hash.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<unsigned char>& data()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> d(64u << 20);
        uint32_t x = 0x2545F491;
        for (auto& b : d) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        return d;
    }();
    return bytes;
}

uint32_t ours(uint32_t crc, const unsigned char* p, size_t n) { return crc32(crc, static_cast<const void*>(p), n); }
uint32_t zlibs(uint32_t crc, const unsigned char* p, size_t n)
{
    return static_cast<uint32_t>(::crc32(uLong{crc}, p, static_cast<uInt>(n)));
}

template <uint32_t (*sum)(uint32_t, const unsigned char*, size_t)>
void crc_pieces(benchmark::State& state)
{
    const auto& d = data();
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        uint32_t crc = 0;
        for (size_t at = 0; at < d.size(); at += piece)
            crc = sum(crc, d.data() + at, piece);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_Crc32Ours(benchmark::State& state) { crc_pieces<ours>(state); }
void BM_Crc32Zlib(benchmark::State& state) { crc_pieces<zlibs>(state); }

void BM_Sha256(benchmark::State& state)
{
    const auto& d = data();
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        br_sha256_context sha;
        br_sha256_init(&sha);
        for (size_t at = 0; at < d.size(); at += piece)
            br_sha256_update(&sha, d.data() + at, piece);
        unsigned char out[32];
        br_sha256_out(&sha, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

BENCHMARK(BM_Sha256)->Arg(2 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Crc32Ours)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Crc32Zlib)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Prints as the console does, and keeps every repetition's CPU time for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.run_name.args][r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (auto& [piece, by_name] : times_) {
            double z = median(by_name["BM_Crc32Zlib"]), o = median(by_name["BM_Crc32Ours"]);
            if (z > 0 && o > 0)
                printf("crc32 ratio (zlib time / ours) at %s-byte pieces: %.2f\n", piece.c_str(), z / o);
        }
    }

private:
    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::map<std::string, std::vector<double>>> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    // Repetitions of the two in random order, so a slower moment of a shared machine does not
    // fall on one of them alone.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
