// camsim: creates and inspects simulated cameras, and sweeps power cuts over an install.
#include "boards/board.h"
#include "sim/install_child.h"
#include "sim/sim.h"
#include "sim/sweep.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {
// The boot loader keeps its environment where the programs it is built with do.
BootEnvLayout board_env_layout()
{
    // Fills the layout that init, boot and the sweep all take from board_description: both copies'
    // offsets, plus the size and range the copies share.
    BootEnvLayout env;
    for (int c : {0, 1})
        env.offset[c] = board_description.env[c].offset;
    env.size = board_description.env_size;
    env.range = board_description.env_range;
    return env;
}

int usage()
{
    fprintf(stderr,
            "usage: camsim init ROOT [--small] [--geometry PAGE/OOB/BLOCK] [--env-partitions SIZE]\n"
            "       camsim boot ROOT [--powercut N]\n"
            "       camsim stats ROOT\n"
            "       camsim powercut IMAGE [--small] [--svg FILE] [--sample N] [--progress SECONDS]\n");
    // Every malformed command line ends here, and main returns this value directly, so exit status
    // 2 always means a usage error.
    return 2;
}

// Returns true only when the input opened, every chunk was written in full, the input had no read
// error and the output closed cleanly; a failing fclose can lose buffered data, so it counts as a
// failure too.
bool copy_file(const std::string& from, const std::string& to)
{
    FILE* in = fopen(from.c_str(), "rb");
    if (!in)
        return false;
    FILE* out = fopen(to.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[65536];
    size_t n;
    // Stops at end of file, at a read error (caught afterwards by ferror), or at the first short
    // write.
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0)
        ok = fwrite(buf, 1, n, out) == n;
    ok = ok && !ferror(in);
    fclose(in);
    // When the output never opened, out is null, it is not closed, and the result is false.
    return out && fclose(out) == 0 && ok;
}

// With FTW_DEPTH, nftw visits a directory's entries before the directory, so remove() finds each
// directory already empty; a nonzero return stops the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

double seconds_since(const timespec& start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and the sum is still right: from 2.9 s to 4.1 s
    // gives 2 + (-0.8) = 1.2 s.
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The sweep's progress on stderr, for a full-size image takes minutes: the cut points, then a
// line at most every `every` seconds with what is done and an estimate of what is left.
class SweepProgress {
public:
    explicit SweepProgress(double every) : every(every) {}

    // The sweep calls this first with done == 0, which starts both clocks. Later calls print only
    // while done < total and once `every` seconds have passed since the last line, so every = 0
    // prints on each call. The estimate is time per cut so far times the cuts left: 120 s for 400
    // of 1000 gives 0.3 × 600 = 180 s.
    void operator()(long done, long total)
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (done == 0) {
            start = last = now;
            fprintf(stderr, "camsim: %ld cut points to try\n", total);
            return;
        }
        if (done >= total || seconds_between(last, now) < every)
            return;
        last = now;
        const double spent = seconds_between(start, now);
        fprintf(stderr, "camsim: %ld of %ld cut points done (%ld%%), about %.0f s left\n", done, total,
                done * 100 / total, spent / static_cast<double>(done) * static_cast<double>(total - done));
    }

private:
    double every;
    // Both stay zero until the call with done == 0.
    timespec start{}, last{};

    static double seconds_between(const timespec& a, const timespec& b)
    {
        return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    }
};

// Installs IMAGE on a fresh camera once for every flash mutation, cutting the power at each in
// turn (sample > 1: see powercut_sweep). 0 when every cut leaves a whole bank to boot, 1 when
// one leaves a broken bank.
int powercut(const std::string& image, bool small, const std::string& svg, long sample, double every)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Prefers /dev/shm when it is writable, then TMPDIR, then /tmp.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string scratch = base + "/camsim-powercut.XXXXXX";
    // mkdtemp rewrites the XXXXXX in scratch's own buffer, so afterwards scratch names the folder
    // it created.
    if (!mkdtemp(scratch.data())) {
        fprintf(stderr, "camsim: cannot make a folder in %s: %s\n", base.c_str(), strerror(errno));
        return 2;
    }
    const std::string camera = scratch + "/template";
    // Stays 2 unless the sweep completes; it is also set to 2 when the SVG cannot be written.
    int rc = 2;
    PowerCutSweep sweep;
    sweep.image = image;
    sweep.env = board_env_layout();
    sweep.progress = SweepProgress(every);
    // The template camera gets the default geometry ({}). The image is then copied into that
    // root's dev/shm/updateFM.bin.
    if (camsim_init(camera, small, {}, sweep.env) != 0) {
        // camsim_init said why
    } else if (!copy_file(image, camera + "/dev/shm/updateFM.bin")) {
        fprintf(stderr, "camsim: cannot read %s: %s\n", image.c_str(), strerror(errno));
    } else if (powercut_sweep(
                   camera, scratch,
                   [&](const std::string& root) {
                       // Every install in the sweep sends its stdout and stderr to the same two
                       // files in scratch, whatever root it runs on.
                       return install_in_child(root, scratch + "/update.out", scratch + "/update.err");
                   },
                   sample, sweep) == 0) {
        powercut_print_table(sweep, stdout);
        fflush(stdout);
        // Exit 1 as soon as any cut point left a broken bank.
        rc = sweep.count(CutOutcome::broken) == 0 ? 0 : 1;
        if (!svg.empty() && powercut_write_svg(sweep, svg) != 0)
            rc = 2;
        fprintf(stderr, "camsim: %ld installs in %.1f s\n", sweep.runs, seconds_since(start));
    }
    // Runs on every path once mkdtemp has succeeded. FTW_PHYS does not follow symbolic links, so
    // only entries under scratch are removed; 16 caps the directories nftw keeps open.
    nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
}  // namespace

int main(int argc, char** argv)
{
    // Every command needs a command word and a ROOT or IMAGE.
    if (argc < 3)
        return usage();
    const char* cmd = argv[1];
    // init and powercut share this loop, but each option is tied to its command: --geometry given
    // to powercut, or --svg given to init, falls through to usage.
    if (strcmp(cmd, "init") == 0 || strcmp(cmd, "powercut") == 0) {
        bool small = false;
        std::string svg;
        long sample = 1;
        double every = 5;
        CamsimGeometry geometry;
        int used = 0;
        for (int i = 3; i < argc; ++i) {
            // True only for powercut when a value follows, so each of powercut's value options
            // needs a next argument.
            bool more = i + 1 < argc && strcmp(cmd, "powercut") == 0;
            char* end = nullptr;
            if (strcmp(argv[i], "--small") == 0)
                small = true;
            else if (i + 1 < argc && strcmp(cmd, "init") == 0 && strcmp(argv[i], "--geometry") == 0 &&
                     sscanf(argv[++i], "%u/%u/%u%n", &geometry.page, &geometry.oob, &geometry.block, &used) == 3 &&
                     argv[i][used] == '\0')
                continue;
            else if (i + 1 < argc && strcmp(cmd, "init") == 0 && strcmp(argv[i], "--env-partitions") == 0 &&
                     (geometry.env_partition = strtoull(argv[++i], &end, 0)) > 0 && !*end)
                continue;
            else if (more && strcmp(argv[i], "--svg") == 0)
                svg = argv[++i];
            else if (more && strcmp(argv[i], "--sample") == 0 && (sample = strtol(argv[++i], &end, 10)) >= 1 && !*end)
                continue;
            else if (more && strcmp(argv[i], "--progress") == 0 && (every = strtod(argv[++i], &end)) >= 0 && !*end &&
                     end != argv[i])
                continue;
            else
                return usage();
        }
        if (strcmp(cmd, "powercut") == 0)
            return powercut(argv[2], small, svg, sample, every);
        // init exits 0 on success and 1 on failure.
        return camsim_init(argv[2], small, geometry, board_env_layout()) == 0 ? 0 : 1;
    }
    if (strcmp(cmd, "boot") == 0) {
        long powercut = 0;
        char* end = nullptr;
        // Accepts only the exact form "boot ROOT --powercut N" with N >= 1; anything else is
        // handled by the bare form below.
        if (argc == 5 && strcmp(argv[3], "--powercut") == 0 && (powercut = strtol(argv[4], &end, 10)) >= 1 && !*end)
            return camsim_boot(argv[2], powercut, board_env_layout());
        // Bare "boot ROOT" passes 0 as the cut count; any other argument count is a usage error.
        return argc == 3 ? camsim_boot(argv[2], 0, board_env_layout()) : usage();
    }
    // The remaining command takes nothing but ROOT.
    if (argc != 3)
        return usage();
    if (strcmp(cmd, "stats") == 0)
        return camsim_stats(argv[2]);
    return usage();
}
