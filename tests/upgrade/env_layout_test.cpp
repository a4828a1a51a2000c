// The environment's copies on cameras laid out otherwise than the reference one: found by their
// partitions' names wherever /proc/mtd puts them, and, with a board whose environment range
// spans two erase units, kept past a bad unit.
#include "sim/internal.h"
#include "tests/support/env_copy.h"
#include "tests/support/mtd_layout.h"
#include "tests/upgrade/install_fixture.h"

#include <algorithm>

namespace {

using envtest::Entries;

constexpr uint32_t UNIT = 0x80000;

bool has(const Entries& e, const std::string& entry) { return std::find(e.begin(), e.end(), entry) != e.end(); }

// The copy at `at` of a device's bytes: its entries when its CRC holds, else nothing.
Entries copy_at(const std::string& dev, size_t at)
{
    const std::string copy = dev.substr(at, env_copy_size);
    if (copy.size() != env_copy_size || crc32(0, copy.data() + 5, env_data_size) != envtest::stored_crc(copy))
        return {};
    return envtest::parse_entries(copy.data() + 5, env_data_size);
}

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

    // Changes the template camera's layout; the runs start from it afterwards.
    void relayout(const std::function<void(std::vector<qvtest::MtdPart>&)>& change)
    {
        std::vector<qvtest::MtdPart> parts = qvtest::read_mtd_layout(tpl);
        change(parts);
        qvtest::write_mtd_layout(tpl, parts);
        camera = CameraTemplate();
        fresh();
    }

    std::string dev(int n) const { return qvtest::read_file(cam + "/dev/mtd" + std::to_string(n)); }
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

// The board of update-sim-env-range: each copy may lie in either of the two units from its
// partition's start.
BootEnvLayout range_layout()
{
    BootEnvLayout env;
    env.range = 2 * UNIT;
    return env;
}

// Partitions of env1 and env2 twice the reference ones, env1's first erase block bad.
class EnvRange : public EnvLayout {
protected:
    const BootEnvLayout env = range_layout();
    static constexpr int ENV1 = 1, ENV2 = 2;

    void SetUp() override
    {
        EnvLayout::SetUp();
        relayout([](std::vector<qvtest::MtdPart>& parts) {
            for (qvtest::MtdPart& p : parts)
                if (p.name == "env1" || p.name == "env2")
                    p.size = 2 * UNIT;
            parts[ENV1].bad = "bad=0";
        });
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
};

TEST_F(EnvRange, ACopyPassesOverItsBadUnitAndTheBootLoaderFindsItThere)
{
    qvtest::RunResult r = run("update-sim-env-range", {"-D", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // env1's copy is in its second unit; the bad one is not written.
    EXPECT_TRUE(has(copy_at(dev(ENV1), UNIT), "bootdelay=3"));
    EXPECT_TRUE(dev(ENV1).substr(0, UNIT) == tpl_dev(ENV1).substr(0, UNIT));
    EXPECT_TRUE(has(copy_at(dev(ENV2), 0), "bootdelay=3"));
    EXPECT_EQ(qvtest::parse_stats(capture([&] { return camsim_stats(cam); }).out)["mtd1"].bad_writes, 0);
    sim::BootChoice b = view();
    EXPECT_EQ(value(b, "bootdelay"), "3");

    r = run("update-sim-env-range", {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "update success!\n");
    b = view();
    EXPECT_EQ(b.bank, 2);
    EXPECT_TRUE(b.pending);
    r = run("update-sim-env-range", {"--status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1.7.0.80"), std::string::npos) << r.out;

    // The boot loader saves its count into env1's second unit too.
    Output o = capture([&] { return camsim_boot(cam, 0, env); });
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("saveenv copy 0 flag"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("bank 2"), std::string::npos) << o.out;
    EXPECT_TRUE(has(copy_at(dev(ENV1), UNIT), "bootcount=1"));
    EXPECT_TRUE(dev(ENV1).substr(0, UNIT) == tpl_dev(ENV1).substr(0, UNIT));
}

// The reference board has no room past the bad unit: the camera is refused, nothing written.
TEST_F(EnvRange, TheReferenceBoardRefusesTheCameraCleanly)
{
    const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
    qvtest::RunResult r = run("update-sim", {"-D", "3"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "Too few good blocks within range\nError: environment not available\nupdate bootdelay faild.\n");
    r = run("update-sim", {"-u"});
    EXPECT_EQ(r.status, 0xF0);
    EXPECT_EQ(r.err, "Too few good blocks within range\nError: environment not available\nCan't read chipinfo.\n"
                     ": No such file or directory\nCan't read chipinfo.\n");
    EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
    expect_unchanged_but({});
}

// The board check judges env1's bad unit by the board's range: room left in two units, none in
// one.
TEST_F(EnvRange, TheBoardCheckWeighsTheBadUnitAgainstTheBoardsRange)
{
    // A save puts env1's copy into its second unit.
    ASSERT_EQ(run("update-sim-env-range", {"-D", "3"}).status, 0);
    const std::string before = qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out);
    qvtest::RunResult r = run("update-sim-env-range", {"--check"});
    EXPECT_NE(r.out.find("\nok    environment copy in env1: CRC good, flag 2\n"
                         "ok    environment range of env1: 1 of 2 erase units bad, 1 needed\n"),
              std::string::npos)
        << r.out;
    r = run("update-sim", {"--check"});
    EXPECT_NE(r.out.find("\nFAIL  environment copy in env1: not read, the environment could not be opened (stderr says "
                         "why)\nFAIL  environment range of env1: 1 of 1 erase units bad, 1 needed\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 228);
    EXPECT_EQ(qvtest::flash_writes(capture([&] { return camsim_stats(cam); }).out), before);
}

// No good unit left in env1's range: a failed copy, whose bytes go nowhere else.
TEST_F(EnvRange, ARangeWithoutAGoodUnitIsAFailedCopy)
{
    qvtest::set_bad_blocks(cam + "/flash.conf", ENV1, "0,4");
    qvtest::RunResult r = run("update-sim-env-range", {"-D", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Too few good blocks within range\nError: environment not available\nupdate bootdelay faild.\n");
    expect_unchanged_but({});
}

TEST_F(EnvRange, PowerCutAtEveryFlashMutationOfAnInstallLeavesAWholeBank)
{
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
    printf("power cut points with env1's first unit bad: %ld total (%ld installs run), %ld old bank, %ld new bank, "
           "%ld mixed, %ld broken\n",
           sweep.mutations, sweep.runs, sweep.count(CutOutcome::old_bank), sweep.count(CutOutcome::new_bank),
           sweep.count(CutOutcome::mixed_banks), sweep.count(CutOutcome::broken));
}

// The trial the install starts on that camera, the boot loader counting into env1's second unit:
// a release that never confirms falls back at every cut.
TEST_F(EnvRange, PowerCutAtEveryFlashMutationOfATrialLeavesAWholeBankAndEndsIt)
{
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
}

}  // namespace
