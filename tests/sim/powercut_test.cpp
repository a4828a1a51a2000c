// The power-cut sweep on a small camera with stand-in installs whose flash mutations are known,
// so that every outcome is known too.
#include "common/crc32.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/sweep.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

constexpr size_t page = 2048;

// A stand-in install: programs `pages` zero pages from the start of one device, through the
// simulated platform in a child process, so the power cut of sim/faults ends it as it would
// end update.
InstallRun zero_pages(const std::string& device, int pages)
{
    return [device, pages](const std::string& root) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("CAMSIM_ROOT", root.c_str(), 1);
            sim_reset();
            int fd = pf_open(device.c_str(), O_RDWR);
            std::string zeros(page, '\0');
            for (int i = 0; fd >= 0 && i < pages; ++i)
                if (pf_pwrite(fd, zeros.data(), page, static_cast<off_t>(i * page)) != static_cast<ssize_t>(page))
                    _exit(1);
            _exit(fd >= 0 ? 0 : 1);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
}

struct SweepCase {
    const char* name;
    std::string device;  // what the stand-in install overwrites
    std::vector<CutOutcome> outcome;
    std::string table;
};

class PowerCut : public ::testing::TestWithParam<SweepCase> {};

TEST_P(PowerCut, EveryCutIsClassifiedByWhatTheBootLoaderWouldStart)
{
    const SweepCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(camsim_init(dir / "camera", true), 0);
    ASSERT_EQ(mkdir((dir / "runs").c_str(), 0755), 0);
    const std::string factory_kernel = read_file(dir / "camera/dev/mtd3");
    PowerCutSweep sweep;
    sweep.image = "stand-in.bin";
    ASSERT_EQ(powercut_sweep(dir / "camera", dir / "runs", zero_pages(c.device, 2), 1, sweep), 0);
    EXPECT_EQ(sweep.mutations, 2);
    EXPECT_EQ(sweep.runs, 3);  // the install without a cut, then one for each cut
    EXPECT_EQ(sweep.outcome, c.outcome);
    EXPECT_EQ(sweep.device, (std::vector<int>{c.device == "/dev/mtd0" ? 0 : 3, c.device == "/dev/mtd0" ? 0 : 3}));
    EXPECT_EQ(read_file(dir / "camera/dev/mtd3"), factory_kernel) << "the sweep changed the camera it was given";

    // A cut leaves its page half programmed: the first half of its bytes zero.
    std::string table = c.table;
    for (int cut = 1; cut <= 2; ++cut) {
        std::string kernel = factory_kernel.substr(0, 524288);
        kernel.replace(0, (cut - 1) * page + page / 2, (cut - 1) * page + page / 2, '\0');
        char crc[16];
        snprintf(crc, sizeof crc, "0x%08x", crc32(0, kernel.data(), kernel.size()));
        size_t at = table.find("CRC" + std::to_string(cut));
        if (at != std::string::npos)
            table.replace(at, 4, crc);
    }
    TempDir out;
    FILE* f = fopen((out / "table").c_str(), "w");
    ASSERT_NE(f, nullptr);
    powercut_print_table(sweep, f);
    fclose(f);
    EXPECT_EQ(read_file(out / "table"), table);
}

const std::string table_head =
    "power cut at each of the 2 flash mutations of update -u with stand-in.bin (3 installs)\n"
    "\n"
    "after the cut                                    cuts  cut points\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PowerCut,
    ::testing::Values(
        // The kernel that bank 1 boots, half overwritten and then whole: neither the old nor
        // the installed kernel.
        SweepCase{"KernelHalfWritten",
                  "/dev/mtd3",
                  {CutOutcome::broken, CutOutcome::broken},
                  table_head + "the old bank boots                                  0  -\n"
                               "the new bank boots                                  0  -\n"
                               "kernel and root filesystem of different banks       0  -\n"
                               "uboot half written                                  0  -\n"
                               "a broken bank                                       2  1-2\n"
                               "\n"
                               "flash mutations in order                         cuts  cut points\n"
                               "ker1                                                2  1-2\n"
                               "broken: cut 1: kernel ker1 size 524288 crc32 CRC1, rootfs fs1 size 1048576 "
                               "crc32 0xa589ff26\n"
                               "broken: cut 2: kernel ker1 size 524288 crc32 CRC2, rootfs fs1 size 1048576 "
                               "crc32 0xa589ff26\n"},
        // The boot loader, overwritten: the banks stay whole, but the boot loader has no
        // second copy.
        SweepCase{"BootLoaderHalfWritten",
                  "/dev/mtd0",
                  {CutOutcome::uboot_half, CutOutcome::uboot_half},
                  table_head + "the old bank boots                                  0  -\n"
                               "the new bank boots                                  0  -\n"
                               "kernel and root filesystem of different banks       0  -\n"
                               "uboot half written                                  2  1-2\n"
                               "a broken bank                                       0  -\n"
                               "\n"
                               "flash mutations in order                         cuts  cut points\n"
                               "uboot                                               2  1-2\n"}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
