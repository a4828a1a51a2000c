// The environment's copies on cameras laid out otherwise than the reference one: found by their
// partitions' names wherever /proc/mtd puts them, and, with a board whose environment range
// spans two erase units, kept past a bad unit.
#include "sim/internal.h"
#include "tests/support/bank.h"
#include "tests/support/env_copy.h"
#include "tests/support/mtd_layout.h"
#include "tests/upgrade/install_fixture.h"

#include <algorithm>

namespace {

using envtest::copy_at;
using envtest::Entries;
using envtest::has;

constexpr uint32_t UNIT = 0x80000;



class EnvLayout : public Install {
protected:
    void SetUp() override
    {
        Install::SetUp();
        // No boot loader in the image: whatever changes its partition is a stray write.
        image = TestImage();
        image.add(SLOT_KER, pattern(4 * PAGE, 22)).add(SLOT_FS, pattern(8 * PAGE, 23)).add(SLOT_TOOL, pattern(1000, 24));
        qvtest::write_file(tpl + "/dev/shm/updateFM.bin", image.bytes());
    }

    std::string tpl_dev(int n) const { return qvtest::read_file(tpl + "/dev/mtd" + std::to_string(n)); }
    int device_count() const { return int(qvtest::read_mtd_layout(tpl).size()); }

    // Every device as the template has it, but those listed.
    void expect_unchanged_but(std::initializer_list<int> changed) const
    {
        for (int n = 0; n < device_count(); ++n)
            if (std::find(changed.begin(), changed.end(), n) == changed.end()) {
                EXPECT_TRUE(dev(n) == tpl_dev(n)) << "mtd" << n << " was written";
            }
    }
};

// The camera has an SPL partition first: the environment is mtd2 and mtd3, the boot loader mtd1.
TEST_F(EnvLayout, CopiesAreTheDevicesProcMtdNamesNotMtd1AndMtd2)
{
    relayout([](std::vector<qvtest::MtdPart>& parts) {
        qvtest::MtdPart spl;
        spl.name = "spl";
        spl.size = 0x40000;
        spl.data = pattern(0x40000, 7);
        parts.insert(parts.begin(), spl);
    });
    constexpr int SPL = 0, BOOTLOADER = 1, ENV1 = 2, ENV2 = 3;
    // The boot loader of this camera keeps its copies there: where the board description says.
    qvtest::write_file(tpl + "/sys/class/mtd/mtd2/offset", "1048576\n");
    qvtest::write_file(tpl + "/sys/class/mtd/mtd3/offset", "1572864\n");
    camera = CameraTemplate();
    fresh();

    qvtest::RunResult r = update_here({"-D", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(copy_at(dev(ENV1), 0), "bootdelay=3"));
    EXPECT_TRUE(has(copy_at(dev(ENV2), 0), "bootdelay=3"));
    expect_unchanged_but({ENV1, ENV2});

    r = install();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "update success!\n");
    EXPECT_TRUE(dev(SPL) == tpl_dev(SPL));
    EXPECT_TRUE(dev(BOOTLOADER) == tpl_dev(BOOTLOADER));
    EXPECT_TRUE(boots_new(boot())) << boot().text;
}

// /proc/mtd that names a copy's partition not exactly once: one line says why, nothing is
// written.
TEST_F(EnvLayout, ACopyNotNamedExactlyOnceIsNeitherReadNorWritten)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<qvtest::MtdPart>&)> change;
        bool remove_proc_mtd;
        std::string line;
    };
    const Case cases[] = {
        {"env2 missing", [](auto& parts) { parts[2].name = "env2x"; }, false,
         "Error: no MTD partition named \"env2\" in /proc/mtd\n"},
        {"env1 on two lines", [](auto& parts) { parts[7].name = "env1"; }, false,
         "Error: two MTD partitions named \"env1\" in /proc/mtd, refusing to guess\n"},
        {"/proc/mtd unreadable", [](auto&) {}, true, "Error: can't read /proc/mtd: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relayout(c.change);
        if (c.remove_proc_mtd) {
            ASSERT_EQ(remove((cam + "/proc/mtd").c_str()), 0);
        }
        qvtest::RunResult r = update_here({"-D", "3"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.line + "Error: environment not available\nupdate bootdelay faild.\n");
        expect_unchanged_but({});
        fs::remove_all(tpl);
        ASSERT_EQ(capture([&] { return camsim_init(tpl, true); }).rc, 0);
    }
}

// The reference camera with a bad block at the start of env2 or inside one copy: the other copy
// is the environment in use for every reading view, the failed one named; every save, install
// and switch refused in its own words, nothing written. A bad block past the copies' blocks
// changes nothing.
TEST_F(EnvLayout, OneFailedCopyHidesNothingAndRefusesEverySaveInItsOwnWords)
{
    struct Case {
        const char* name;
        int dev;
        const char* bad;
    };
    for (const Case& c : {Case{"env2's first block", 2, "0"}, Case{"env2's second block", 2, "1"},
                          Case{"env1's second block", 1, "1"}}) {
        SCOPED_TRACE(c.name);
        fresh();
        qvtest::set_bad_blocks(cam + "/flash.conf", c.dev, c.bad);
        const std::string copy = c.dev == 1 ? "env1 (/dev/mtd1)" : "env2 (/dev/mtd2)";
        const std::string refusal = "Error: environment copy in " + copy +
                                    " has too few good erase blocks in its range: nothing saved\n";
        const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);

        qvtest::RunResult r = update_here({"--status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "Too few good blocks within range\n");
        EXPECT_NE(r.out.find("\"failed\": \"has too few good erase blocks in its range\"}"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"running_bank\": 1, \"next_bank\": 1, "), std::string::npos) << r.out;
        r = update_here({"--show"});
        EXPECT_NE(r.out.find("bootcmd=nand read"), std::string::npos) << r.out;
        r = update_here({"-D", "3"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Too few good blocks within range\n" + refusal +
                             "Error: can't write fw_env to flash\nupdate bootdelay faild.\n");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-u"}, {"-S", "2"}}) {
            r = update_here(args);
            EXPECT_EQ(r.status, 224) << args[0] << r.err;  // not the gate's -16
            EXPECT_NE(r.err.find("FAIL  environment copy in " + copy.substr(0, 4) +
                                 ": has too few good erase blocks in its range (stderr says why)\n"),
                      std::string::npos)
                << r.err;
        }
        r = update_here({"--confirm"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "No release on trial, nothing to confirm\n");
        EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
        expect_unchanged_but({});
        EXPECT_TRUE(boots_old(boot()));
    }

    // A release on trial when a copy fails: --confirm says why it cannot save.
    fresh();
    ASSERT_EQ(install().status, 0);
    Output o = capture([&] { return camsim_boot(cam, 0, {}); });
    ASSERT_EQ(o.rc, 0) << o.out;
    qvtest::set_bad_blocks(cam + "/flash.conf", 1, "1");
    qvtest::RunResult r = update_here({"--confirm"});
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, "Too few good blocks within range\n"
                     "Error: environment copy in env1 (/dev/mtd1) has too few good erase blocks in its range: nothing "
                     "saved\nError: can't write fw_env to flash\nError: the environment could not be saved, nothing "
                     "confirmed\n");

    // Past the copies' blocks a bad block changes nothing.
    fresh();
    qvtest::set_bad_blocks(cam + "/flash.conf", 2, "2,3");
    r = update_here({"-D", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = update_here({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(boots_new(boot()));
}

// A factory environment without the fs1 record: the gate's refusal keeps its code and ResultLog
// text and names the record on standard error; --check lists it.
TEST_F(EnvLayout, AMissingFactoryRecordIsNamed)
{
    qvtest::remove_variable(cam, "fs1");
    qvtest::RunResult r = update_here({"--check"});
    EXPECT_EQ(r.status, 228);
    EXPECT_NE(r.out.find("\nFAIL  record fs1: missing, the factory environment must hold it\n"), std::string::npos)
        << r.out;
    r = update_here({"-u"});
    EXPECT_EQ(r.status, 242);
    EXPECT_EQ(r.err.rfind("Error: the boot environment holds no fs1 record; its factory environment must provide it\n"
                          "CPU not match firmware, update exit.\n",
                          0),
              0u)
        << r.err;
    const std::string log = qvtest::read_file(cam + "/mnt/nand/upfw.log");
    EXPECT_EQ(log.substr(0, 4), "-14\n");
    EXPECT_EQ(log.substr(256, 37), "CPU not match firmware, update exit.\n");
}

// The board of update-sim-env-range: a port whose flash has 256 KiB erase blocks and whose boot
// loader sets CONFIG_ENV_RANGE to 1 MiB for copies of 256 KiB (CONFIG_ENV_SIZE) at the start of
// env1 and env2: a copy passes over bad blocks to the next good one.
constexpr uint32_t BLOCK256 = 0x40000;

BootEnvLayout range_layout()
{
    BootEnvLayout env;
    env.size = 0x40000;
    env.range = 0x100000;
    return env;
}

// Partitions of env1 and env2 of 1 MiB in 256 KiB erase blocks, some of them bad.
struct BadBlocks {
    const char* name;
    const char* env1;  // bad blocks, "" for none
    const char* env2;
    size_t at[2];      // where each copy then lies: past its bad blocks
};

class EnvRange : public EnvLayout {
protected:
    const BootEnvLayout env = range_layout();
    static constexpr int ENV1 = 1, ENV2 = 2;

    // placed: the factory wrote each copy where the boot loader keeps it (past the bad
    // blocks), else at the partition's start, where a block gone bad since holds it.
    void lay_out(const BadBlocks& b, bool placed = true)
    {
        relayout([&](std::vector<qvtest::MtdPart>& parts) {
            for (int n : {ENV1, ENV2}) {
                qvtest::MtdPart& p = parts[size_t(n)];
                p.size = 4 * BLOCK256;
                p.erasesize = BLOCK256;
                const char* bad = n == ENV1 ? b.env1 : b.env2;
                p.bad = *bad ? std::string("bad=") + bad : "";
                if (placed) {
                    const std::string copy = p.data.substr(0, env_copy_size);
                    p.data.assign(p.size, '\xFF');
                    p.data.replace(b.at[n - 1], env_copy_size, copy);
                }
            }
        });
    }

    void SetUp() override
    {
        EnvLayout::SetUp();
        lay_out({"env1's first block bad", "0", "", {BLOCK256, 0}}, false);
    }

    qvtest::RunResult run(const std::string& program, const std::vector<std::string>& args)
    {
        return qvtest::run(qvtest::bin(program), args, cam);
    }

    sim::BootChoice view()
    {
        sim::BootChoice b;
        sim::boot_choice(cam, b, env);
        return b;
    }

    static std::string value(const sim::BootChoice& b, const std::string& name)
    {
        for (const auto& [n, v] : b.env)
            if (n == name)
                return v;
        return "<none>";
    }

    // The copy update-sim-env-range takes, as --status tells it.
    int update_in_use()
    {
        const qvtest::RunResult r = run("update-sim-env-range", {"--status"});
        const size_t at = r.out.find("\"in_use\": true");
        const size_t mtd2 = r.out.find("\"device\": \"/dev/mtd2\"");
        return at == std::string::npos ? -1 : at > mtd2 ? 1 : 0;
    }

    // -D, an install and the boots that follow, each copy where the boot loader keeps it.
    void install_and_boot(const BadBlocks& b)
    {
        qvtest::RunResult r = run("update-sim-env-range", {"-D", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (int c : {0, 1}) {
            SCOPED_TRACE(c);
            EXPECT_TRUE(has(copy_at(dev(c + 1), b.at[c]), "bootdelay=3"));
        }
        EXPECT_EQ(qvtest::parse_stats(capture([&] { return camsim_stats(cam); }).out)["mtd1"].bad_writes, 0);
        EXPECT_EQ(qvtest::parse_stats(capture([&] { return camsim_stats(cam); }).out)["mtd2"].bad_writes, 0);
        sim::BootChoice v = view();
        EXPECT_EQ(value(v, "bootdelay"), "3");
        EXPECT_EQ(update_in_use(), v.copy);

        r = run("update-sim-env-range", {"-u"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "update success!\n");
        v = view();
        EXPECT_EQ(v.bank, 2);
        EXPECT_TRUE(v.pending);
        EXPECT_EQ(update_in_use(), v.copy);

        // The boot loader counts into the copy not in use, where it keeps it; update reads it there.
        Output o = capture([&] { return camsim_boot(cam, 0, env); });
        EXPECT_EQ(o.rc, 0) << o.out << o.err;
        ASSERT_NE(o.out.find("saveenv copy "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("bank 2"), std::string::npos) << o.out;
        const int written = o.out[o.out.find("saveenv copy ") + 13] == '1' ? 1 : 0;
        EXPECT_TRUE(has(copy_at(dev(written + 1), b.at[written]), "bootcount=1"));
        EXPECT_EQ(update_in_use(), written);
        r = run("update-sim-env-range", {"--confirm"});
        EXPECT_EQ(r.status, 0) << r.err;
        o = capture([&] { return camsim_boot(cam, 0, env); });
        EXPECT_NE(o.out.find("bank 2"), std::string::npos) << o.out;
        EXPECT_EQ(update_in_use(), view().copy);
    }
};

// The camera: env1's first block bad. The copy is written where the boot loader keeps
// it, the next good block (0x40000), not a 512 KiB unit further; the bad block is not written.
TEST_F(EnvRange, ACopyPassesOverItsBadBlockAndTheBootLoaderFindsItThere)
{
    install_and_boot({"env1's first block bad", "0", "", {BLOCK256, 0}});
    EXPECT_TRUE(dev(ENV1).substr(0, BLOCK256) == tpl_dev(ENV1).substr(0, BLOCK256));
    EXPECT_EQ(dev(ENV1).find_first_not_of('\xFF', 2 * BLOCK256), std::string::npos);  // nothing past the copy
}

class EnvRangeBad : public EnvRange, public ::testing::WithParamInterface<BadBlocks> {};

TEST_P(EnvRangeBad, DInstallAndBootsAgreeOnTheCopies)
{
    lay_out(GetParam());
    install_and_boot(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    BadBlocks, EnvRangeBad,
    ::testing::Values(BadBlocks{"OneInEach", "0", "0", {BLOCK256, BLOCK256}},
                      BadBlocks{"TwoInEach", "0,1", "0,1", {2 * BLOCK256, 2 * BLOCK256}},
                      BadBlocks{"NotAdjacent", "0,2", "1", {BLOCK256, 0}},
                      BadBlocks{"PastTheCopiesChangeNothing", "3", "1,2", {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reference board's copy takes its one block, with no range to spare: the camera's failed
// copy is named, nothing is saved or installed, nothing written.
TEST_F(EnvRange, TheReferenceBoardRefusesTheCameraCleanly)
{
    const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
    qvtest::RunResult r = run("update-sim", {"-D", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Too few good blocks within range\n"
                     "Error: environment copy in env1 (/dev/mtd1) has too few good erase blocks in its range: nothing saved\n"
                     "Error: can't write fw_env to flash\nupdate bootdelay faild.\n");
    r = run("update-sim", {"-u"});
    EXPECT_EQ(r.status, 224);
    EXPECT_NE(r.err.find("FAIL  environment copy in env1: has too few good erase blocks in its range (stderr says why)\n"
                         "FAIL  environment range of env1: 1 of 1 erase blocks bad, 1 needed\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("camera does not meet its board description!\n"), std::string::npos) << r.err;
    EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
    expect_unchanged_but({});
}

// The board check judges env1's bad block by the board's range: room left in four blocks, none
// in one.
TEST_F(EnvRange, TheBoardCheckWeighsTheBadBlockAgainstTheBoardsRange)
{
    // A save puts env1's copy into its second block.
    ASSERT_EQ(run("update-sim-env-range", {"-D", "3"}).status, 0);
    const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
    qvtest::RunResult r = run("update-sim-env-range", {"--check"});
    EXPECT_NE(r.out.find("\nok    environment copy in env1: CRC good, flag 2\n"
                         "ok    environment range of env1: 1 of 4 erase blocks bad, 1 needed\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    r = run("update-sim", {"--check"});
    EXPECT_NE(r.out.find("\nFAIL  environment copy in env1: has too few good erase blocks in its range (stderr says "
                         "why)\nFAIL  environment range of env1: 1 of 1 erase blocks bad, 1 needed\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 228);
    EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
}

// A range 0x60000 on 256 KiB blocks is not a whole number of them: --check says so with the
// fix, and an install and a switch are refused before anything is written.
TEST_F(EnvRange, ARangeNotAWholeNumberOfEraseBlocksFailsTheCheckAndTheInstall)
{
    const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
    qvtest::RunResult r = run("update-sim-env-range-odd", {"--check"});
    EXPECT_NE(r.out.find("FAIL  env_range 0x60000 is not a multiple of env1's 0x40000-byte erase block\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 228);
    for (const char* option : {"-u", "-S"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = {option};
        if (std::string(option) == "-S")
            args.push_back("2");
        r = run("update-sim-env-range-odd", args);
        EXPECT_EQ(r.status, 224) << r.err;
        EXPECT_NE(r.err.find("FAIL  env_range 0x60000 is not a multiple of env1's 0x40000-byte erase block\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
}

// No good block left in env1's range: a failed copy, whose bytes go nowhere else; env2 is the
// environment in use, and a save is refused with a line naming env1.
TEST_F(EnvRange, ARangeWithoutAGoodBlockIsAFailedCopy)
{
    qvtest::set_bad_blocks(cam + "/flash.conf", ENV1, "0,1,2,3");
    qvtest::RunResult r = run("update-sim-env-range", {"-D", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Too few good blocks within range\n"
                     "Error: environment copy in env1 (/dev/mtd1) has too few good erase blocks in its range: nothing saved\n"
                     "Error: can't write fw_env to flash\nupdate bootdelay faild.\n");
    expect_unchanged_but({});
}

class EnvRangeSweep : public EnvRange, public ::testing::WithParamInterface<BadBlocks> {};

TEST_P(EnvRangeSweep, PowerCutAtEveryFlashMutationOfAnInstallLeavesAWholeBank)
{
    lay_out(GetParam());
    PowerCutSweep sweep;
    sweep.env = env;
    const std::string runs = scratch.path + "/sweep";
    ASSERT_EQ(mkdir(runs.c_str(), 0755), 0);
    ASSERT_EQ(powercut_sweep(
                  tpl, runs,
                  [&](const std::string& root) { return qvtest::run(qvtest::bin("update-sim-env-range"), {"-u"}, root).status; },
                  16, sweep),
              0);
    std::string broken;
    for (const std::string& b : sweep.broken)
        broken += b + "\n";
    EXPECT_EQ(sweep.count(CutOutcome::broken), 0) << broken;
    EXPECT_EQ(sweep.count(CutOutcome::mixed_banks), 0);
    EXPECT_GT(sweep.count(CutOutcome::old_bank), 0);
    EXPECT_EQ(sweep.outcome.back(), CutOutcome::new_bank);
    printf("power cut points with %s: %ld total (%ld installs run), %ld old bank, %ld new bank, %ld mixed, %ld broken\n",
           GetParam().name, sweep.mutations, sweep.runs, sweep.count(CutOutcome::old_bank),
           sweep.count(CutOutcome::new_bank), sweep.count(CutOutcome::mixed_banks), sweep.count(CutOutcome::broken));
}

// The trial the install starts on that camera, the boot loader counting past the bad blocks: a
// release that never confirms falls back at every cut.
TEST_P(EnvRangeSweep, PowerCutAtEveryFlashMutationOfATrialLeavesAWholeBankAndEndsIt)
{
    lay_out(GetParam());
    qvtest::RunResult r = run("update-sim-env-range", {"-u"});
    ASSERT_EQ(r.status, 0) << r.err;
    TrialSweep sweep;
    sweep.env = env;
    sweep.never_confirms = true;
    const std::string runs = scratch.path + "/trial";
    ASSERT_EQ(mkdir(runs.c_str(), 0755), 0);
    ASSERT_EQ(trial_sweep(
                  tpl, cam, runs,
                  [&](const std::string& root) {
                      return qvtest::run(qvtest::bin("update-sim-env-range"), {"--confirm"}, root).status;
                  },
                  16, sweep),
              0);
    std::string broken;
    for (const std::string& b : sweep.broken)
        broken += b + "\n";
    EXPECT_EQ(sweep.count(TrialEnd::broken), 0) << broken;
    EXPECT_GT(sweep.mutations, 0);
    EXPECT_EQ(sweep.count(TrialEnd::fell_back), sweep.mutations);
    printf("trial cut points with %s: %ld, %ld fell back, %ld broken\n", GetParam().name, sweep.mutations,
           sweep.count(TrialEnd::fell_back), sweep.count(TrialEnd::broken));
}

INSTANTIATE_TEST_SUITE_P(
    BadBlocks, EnvRangeSweep,
    ::testing::Values(BadBlocks{"OneInEach", "0", "0", {BLOCK256, BLOCK256}},
                      BadBlocks{"TwoInEach", "0,1", "0,1", {2 * BLOCK256, 2 * BLOCK256}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
