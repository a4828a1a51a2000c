// The simulated camera's boot loader: the copy it picks, the boots it counts and saves, the
// fallback of a release that never confirms, the commands it interprets, and power cuts during
// its saves.
#include "sim/sim.h"
#include "sim/sweep.h"
#include "tests/support/bank.h"
#include "tests/support/camera.h"
#include "tests/support/env_copy.h"
#include "tests/support/mtd_layout.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace qvtest;
using envtest::Entries;

namespace {

constexpr char altbootcmd[] =
    "env export -b 0x42000000 fallback_bootargs; env import -b 0x42000009; env export -b 0x42000000 fallback_bootcmd; "
    "env import -b 0x42000009; setenv upgrade_available; setenv bootcount 0; setenv trial_result failed "
    "${trial_release}; saveenv; run bootcmd";

std::string get(const Entries& e, const std::string& name)
{
    for (const std::string& entry : e)
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
    return "<unset>";
}

Entries with(Entries e, const std::string& name, const std::string& value)
{
    for (std::string& entry : e)
        if (entry.compare(0, name.size() + 1, name + "=") == 0) {
            entry = name + "=" + value;
            return e;
        }
    e.push_back(name + "=" + value);
    return e;
}

Entries without(Entries e, const std::string& name)
{
    e.erase(std::remove_if(e.begin(), e.end(),
                           [&](const std::string& entry) { return entry.compare(0, name.size() + 1, name + "=") == 0; }),
            e.end());
    return e;
}

Entries sorted(Entries e)
{
    std::sort(e.begin(), e.end());
    return e;
}

void replace(std::string& text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
}

// What the switching save of an install into bank 2 leaves, built by hand from the
// environment before it.
Entries trial_of(const Entries& before)
{
    std::string args = get(before, "bootargs"), cmd = get(before, "bootcmd");
    Entries e = before;
    std::string new_args = args, new_cmd = cmd;
    replace(new_args, "ubi.mtd=fs1", "ubi.mtd=fs2");
    replace(new_cmd, "ker1", "ker2");
    e = with(e, "bootargs", new_args);
    e = with(e, "bootcmd", new_cmd);
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"upgrade_available", "1"},
                                                          {"bootcount", "0"},
                                                          {"bootlimit", "3"},
                                                          {"fallback_bootargs", args},
                                                          {"fallback_bootcmd", cmd},
                                                          {"trial_release", "2:1.7.0.73"},
                                                          {"altbootcmd", altbootcmd},
                                                          {"bank2_security_counter", "0"}})
        e = with(e, name, value);
    return e;
}

struct Copy {
    bool good = false;
    uint8_t flag = 0;
    Entries entries;
};

// A small factory camera whose bank 2 holds a copy of bank 1's firmware, records included.
class Boot : public ::testing::Test {
protected:
    TempDir dir;
    std::string cam = dir / "cam";
    Entries factory;
    std::string bank1, bank2;  // the kernel and rootfs lines of each bank

    void SetUp() override
    {
        ASSERT_EQ(camsim_init(cam, true), 0);
        install_second_bank(cam);
        factory = on_flash(0).entries;
        ASSERT_FALSE(factory.empty());
        for (int bank : {1, 2}) {
            std::string lines;
            for (const auto& [part, dev] : {std::pair{"kernel ker", 3 + bank - 1}, std::pair{"rootfs fs", 5 + bank - 1}}) {
                const std::string name = std::string(part).substr(7) + std::to_string(bank);
                const uint32_t size = static_cast<uint32_t>(std::stoul(get(factory, name).substr(get(factory, name).find("size:") + 5)));
                const std::string bytes = read_file(cam + "/dev/mtd" + std::to_string(dev)).substr(0, size);
                char line[96];
                snprintf(line, sizeof line, "%s%d size %u crc32 0x%08x\n", part, bank, size,
                         crc32(0, bytes.data(), bytes.size()));
                lines += line;
            }
            (bank == 1 ? bank1 : bank2) = lines + "bank " + std::to_string(bank) + "\n";
        }
    }

    std::string device(int copy) const { return cam + "/dev/mtd" + std::to_string(copy + 1); }

    Copy on_flash(int copy) const
    {
        const std::string bytes = read_file(device(copy));
        Copy c;
        c.good = crc32(0, bytes.data() + 5, env_data_size) == envtest::stored_crc(bytes);
        c.flag = static_cast<uint8_t>(bytes[4]);
        c.entries = envtest::parse_entries(bytes.data() + 5, env_data_size);
        return c;
    }

    // Copy `copy` holds the entries with the flag; the rest of its partition is erased.
    void put(int copy, uint8_t flag, const Entries& entries, bool good = true)
    {
        std::string bytes = read_file(device(copy));
        const std::string c = envtest::copy_bytes(flag, envtest::data_area(entries), good);
        bytes.replace(0, c.size(), c);
        std::fill(bytes.begin() + env_copy_size, bytes.end(), '\xFF');
        write_file(device(copy), bytes);
    }

    // Both copies hold the entries, as a save of the programs leaves them (copy 0 in use).
    void put_both(const Entries& entries, uint8_t flag0 = 4, uint8_t flag1 = 3)
    {
        put(0, flag0, entries);
        put(1, flag1, entries);
    }

    void make_nor()
    {
        std::string conf = read_file(cam + "/flash.conf");
        for (const char* dev : {"mtd1 env1 ", "mtd2 env2 "})
            replace(conf, std::string(dev) + "0x80000 0x20000 2048 64 nand", std::string(dev) + "0x80000 0x10000 1024 0 nor");
        write_file(cam + "/flash.conf", conf);
    }

    Output boot(long powercut = 0) { return capture([&] { return camsim_boot(cam, powercut); }); }

    std::map<std::string, DevStats> stats() { return parse_stats(capture([&] { return camsim_stats(cam); }).out); }
};

// ---- which copy

struct PickCase {
    const char* name;
    bool nor;
    bool good0;
    uint8_t flag0;
    bool good1;
    uint8_t flag1;
    int picked;  // -1: the default environment
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class Pick : public Boot, public ::testing::WithParamInterface<PickCase> {};

// Copy 0 starts bank 1, copy 1 bank 2: the bank shows the copy as well as the first line.
TEST_P(Pick, TheBootLoaderTakesTheCopyByCrcThenFlags)
{
    const PickCase& c = GetParam();
    if (c.nor)
        make_nor();
    put(0, c.flag0, factory, c.good0);
    // Bank 2's texts, no trial: the copies are only read.
    put(1, c.flag1, without(trial_of(factory), "upgrade_available"), c.good1);
    const std::string flash_before = read_file(device(0)) + read_file(device(1));
    Output o = boot();
    if (c.picked < 0) {
        EXPECT_EQ(o.out, "environment default\nkernel none\nrootfs none\nbank none\n");
        EXPECT_EQ(o.rc, 1);
    } else {
        EXPECT_EQ(o.out, "environment copy " + std::to_string(c.picked) + "\n" + (c.picked == 0 ? bank1 : bank2));
        EXPECT_EQ(o.rc, 0) << o.err;
    }
    EXPECT_TRUE(read_file(device(0)) + read_file(device(1)) == flash_before);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, Pick,
    ::testing::Values(PickCase{"NandHigherCounterInCopy1", false, true, 5, true, 6, 1},
                      PickCase{"NandHigherCounterInCopy0", false, true, 6, true, 5, 0},
                      PickCase{"NandEqualCounters", false, true, 7, true, 7, 0},
                      PickCase{"NandWrapZeroInCopy1", false, true, 0xFF, true, 0, 1},
                      PickCase{"NandWrapZeroInCopy0", false, true, 0, true, 0xFF, 0},
                      PickCase{"NandNoWrapBetween0xFFAnd1", false, true, 0xFF, true, 1, 0},
                      PickCase{"NandNoWrapBetween0xFEAnd0", false, true, 0, true, 0xFE, 1},
                      PickCase{"NandBadCrcInCopy0", false, false, 9, true, 1, 1},
                      PickCase{"NandBadCrcInCopy1", false, true, 1, false, 9, 0},
                      PickCase{"NandNeitherIntact", false, false, 1, false, 2, -1},
                      PickCase{"NorActiveCopy0", true, true, 1, true, 0, 0},
                      PickCase{"NorActiveCopy1", true, true, 0, true, 1, 1},
                      PickCase{"NorBothActive", true, true, 1, true, 1, 0},
                      PickCase{"NorErasedFlagInCopy0", true, true, 0xFF, true, 0, 0},
                      PickCase{"NorErasedFlagInCopy1", true, true, 0, true, 0xFF, 1},
                      PickCase{"NorBadCrcInCopy0", true, false, 1, true, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- counting and saving

struct CountCase {
    const char* name;
    bool nor;
    int in_use;
    uint8_t flag0, flag1;
    uint8_t written_flag;  // of the other copy
    const char* bad0;      // bad blocks of env1 (copy 0), when any
    bool saved = true;     // false: the other copy has no place to be written
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class Count : public Boot, public ::testing::WithParamInterface<CountCase> {};

// One boot of a release on trial: bootcount one up, written to the copy not in use only, whose
// range (on the reference layout the copy's own erase blocks) is erased first; the copy in use
// stays as it was, byte for byte, and so does the partition past the range.
TEST_P(Count, TheCountGoesToTheOtherCopyOnly)
{
    const CountCase& c = GetParam();
    if (c.nor)
        make_nor();
    if (c.bad0)
        set_bad_blocks(cam + "/flash.conf", 1, c.bad0);
    const Entries trial = with(trial_of(factory), "bootcount", "1");
    put(0, c.flag0, trial);
    put(1, c.flag1, trial);
    const int other = 1 - c.in_use;
    // Past the range the boot loader's save erases nothing.
    std::string tail = read_file(device(other));
    std::fill(tail.begin() + env_copy_size, tail.end(), '\x5A');
    write_file(device(other), tail);
    const std::string in_use_before = read_file(device(c.in_use)), other_before = read_file(device(other));
    const auto stats_before = stats();

    Output o = boot();
    EXPECT_EQ(o.rc, 0) << o.err;
    const std::string head = "environment copy " + std::to_string(c.in_use) + "\nbootcount 2 limit 3\n";
    if (!c.saved) {
        // No place for the copy: the boot goes on without saving.
        EXPECT_EQ(o.out, head + "saveenv copy 0 not saved: bad block\n" + bank2);
        EXPECT_TRUE(read_file(device(0)) == other_before);
        EXPECT_TRUE(read_file(device(1)) == in_use_before);
        EXPECT_EQ(stats()["mtd1"].erased, stats_before.at("mtd1").erased);
        return;
    }
    EXPECT_EQ(o.out, head + "saveenv copy " + std::to_string(other) + " flag " + std::to_string(c.written_flag) + "\n" +
                         bank2);

    const Copy written = on_flash(other);
    EXPECT_TRUE(written.good);
    EXPECT_EQ(written.flag, c.written_flag);
    EXPECT_EQ(written.entries, with(trial, "bootcount", "2"));  // the same order, the count changed
    const std::string bytes = read_file(device(other));
    EXPECT_TRUE(bytes.substr(env_copy_size) == std::string(bytes.size() - env_copy_size, '\x5A'));
    if (c.nor) {
        // The copy in use is obsolete now, and otherwise as it was.
        std::string expected = in_use_before;
        expected[4] = '\0';
        EXPECT_TRUE(read_file(device(c.in_use)) == expected);
    } else {
        EXPECT_TRUE(read_file(device(c.in_use)) == in_use_before);
    }

    // The flash counted what the save did, and nothing broke a rule.
    auto after = stats();
    const std::string other_dev = "mtd" + std::to_string(other + 1), in_use_dev = "mtd" + std::to_string(c.in_use + 1);
    const long blocks = c.nor ? 4 : 2, pages = c.nor ? 256 : 128;
    EXPECT_EQ(after[other_dev].erased - stats_before.at(other_dev).erased, blocks);
    EXPECT_EQ(after[other_dev].programmed - stats_before.at(other_dev).programmed, pages);
    EXPECT_EQ(after[in_use_dev].programmed - stats_before.at(in_use_dev).programmed, c.nor ? 1 : 0);
    EXPECT_EQ(after[in_use_dev].erased, stats_before.at(in_use_dev).erased);
    for (const auto& [dev, s] : after) {
        EXPECT_EQ(s.reprogrammed, 0) << dev;
        EXPECT_EQ(s.bad_writes, 0) << dev;
    }

    // The next boot takes the copy just written and counts on from it.
    o = boot();
    EXPECT_EQ(o.out.substr(0, o.out.find("saveenv")),
              "environment copy " + std::to_string(other) + "\nbootcount 3 limit 3\n");
}

INSTANTIATE_TEST_SUITE_P(
    Saves, Count,
    ::testing::Values(CountCase{"NandCopy0InUse", false, 0, 4, 3, 5, nullptr},
                      CountCase{"NandCopy1InUse", false, 1, 3, 4, 5, nullptr},
                      CountCase{"NandCounterWrapsIntoCopy0", false, 1, 0xFE, 0xFF, 0, nullptr},
                      CountCase{"NandCounterWrapsIntoCopy1", false, 0, 0xFF, 0xFE, 0, nullptr},
                      CountCase{"NandBadBlockPastTheCopyIsSkipped", false, 1, 3, 4, 5, "3"},
                      CountCase{"NandBadFirstBlockOfTheOtherCopy", false, 1, 3, 4, 0, "0", false},
                      CountCase{"NandBadBlockInsideTheOtherCopy", false, 1, 3, 4, 0, "1", false},
                      CountCase{"NorCopy0InUse", true, 0, 1, 0, 1, nullptr},
                      CountCase{"NorCopy1InUse", true, 1, 0, 1, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoLimitCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;  // over the trial's; value "-": unset
    bool counts;
    const char* limit;  // as the bootcount line shows it
    int base = 0;       // the count before the first boot
};

void PrintTo(const NoLimitCase& c, std::ostream* os) { *os << c.name; }

class Limit : public Boot, public ::testing::WithParamInterface<NoLimitCase> {};

// Without a limit the count goes on past any number and bootcmd runs; without a trial nothing is
// counted, nothing written, and the lines are those of a camera without a trial.
TEST_P(Limit, BootcmdRunsWhateverTheCountWithoutALimit)
{
    const NoLimitCase& c = GetParam();
    Entries e = trial_of(factory);
    for (const auto& [name, value] : c.vars)
        e = value == "-" ? without(e, name) : with(e, name, value);
    put_both(e);
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("boot " + std::to_string(n));
        const std::string writes_before = flash_writes(capture([&] { return camsim_stats(cam); }).out);
        Output o = boot();
        EXPECT_EQ(o.rc, 0) << o.err;
        if (c.counts) {
            const int copy = n % 2 == 1 ? 0 : 1;
            EXPECT_EQ(o.out, "environment copy " + std::to_string(copy) + "\nbootcount " + std::to_string(c.base + n) +
                                 " limit " +
                                 c.limit + "\nsaveenv copy " + std::to_string(1 - copy) + " flag " +
                                 std::to_string(4 + n) + "\n" + bank2);
        } else {
            EXPECT_EQ(o.out, "environment copy 0\n" + bank2);
            EXPECT_EQ(flash_writes(capture([&] { return camsim_stats(cam); }).out), writes_before);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trials, Limit,
    ::testing::Values(NoLimitCase{"BootlimitZero", {{"bootlimit", "0"}}, true, "off"},
                      NoLimitCase{"BootlimitUnset", {{"bootlimit", "-"}}, true, "off"},
                      NoLimitCase{"BootlimitNoNumber", {{"bootlimit", "three"}}, true, "off"},
                      NoLimitCase{"BootcountNoNumberCountsFromZero", {{"bootlimit", "0"}, {"bootcount", "x"}}, true,
                                  "off"},
                      NoLimitCase{"BootcountLeadingDigits", {{"bootlimit", "0"}, {"bootcount", "4 boots"}}, true,
                                  "off", 4},
                      NoLimitCase{"UpgradeAvailableLeadingDigits", {{"upgrade_available", "1 (on trial)"}, {"bootlimit",
                                  "0x9"}}, true, "off"},
                      NoLimitCase{"UpgradeAvailableZero", {{"upgrade_available", "0"}, {"bootcount", "7"}}, false, ""},
                      NoLimitCase{"UpgradeAvailableUnset", {{"upgrade_available", "-"}, {"bootcount", "7"}}, false, ""},
                      NoLimitCase{"UpgradeAvailableNoNumber", {{"upgrade_available", "yes"}}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the fallback

// A release that never confirms: bootlimit + 1 boots later the camera runs the old bank again,
// the boot loader alone having restored the old texts; every other variable is as the switching
// save left it, and the camera boots the old bank from then on without counting.
TEST_F(Boot, AReleaseThatNeverConfirmsFallsBackAfterBootlimitPlusOneBoots)
{
    const Entries trial = trial_of(factory);
    put_both(trial);
    const std::string args1 = get(factory, "bootargs"), args2 = get(trial, "bootargs");
    const std::string lines[] = {
        "environment copy 0\nbootcount 1 limit 3\nsaveenv copy 1 flag 5\n" + bank2,
        "environment copy 1\nbootcount 2 limit 3\nsaveenv copy 0 flag 6\n" + bank2,
        "environment copy 0\nbootcount 3 limit 3\nsaveenv copy 1 flag 7\n" + bank2,
        "environment copy 1\nbootcount 4 limit 3\nsaveenv copy 0 flag 8\naltbootcmd\nsaveenv copy 1 flag 9\n" + bank1,
        "environment copy 1\n" + bank1,
        "environment copy 1\n" + bank1,
    };
    for (size_t n = 0; n < std::size(lines); ++n) {
        SCOPED_TRACE("boot " + std::to_string(n + 1));
        Output o = boot();
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.out, lines[n]);
        EXPECT_EQ(read_file(cam + "/proc/cmdline"), (n < 3 ? args2 : args1) + "\n");
    }
    // Both saves of the fallback boot: the count in copy 0, the fallback in copy 1.
    EXPECT_EQ(get(on_flash(0).entries, "bootcount"), "4");
    EXPECT_EQ(get(on_flash(0).entries, "upgrade_available"), "1");
    Entries expected = with(trial, "bootargs", args1);
    expected = with(expected, "bootcmd", get(factory, "bootcmd"));
    expected = without(expected, "upgrade_available");
    expected = with(expected, "trial_result", "failed 2:1.7.0.73");
    expected = with(expected, "filesize", "40000");  // env export sets it, as U-Boot's does
    const Copy now = on_flash(1);
    EXPECT_TRUE(now.good);
    EXPECT_EQ(sorted(now.entries), sorted(expected));
    EXPECT_EQ(get(now.entries, "bootcmd"), get(factory, "bootcmd"));
}

// The old texts come back through env export and import byte for byte, whatever they hold:
// blanks in a row, a tab, quotes, `;` and `$` never meet the command parser.
TEST_F(Boot, TheFallbackRestoresTheOldTextsByteForByte)
{
    const std::string args = get(factory, "bootargs") + "  quiet\tx=\"a\" y='b';z=${w}";
    const std::string cmd = get(factory, "bootcmd") + ";  run  x";
    Entries before = with(with(factory, "bootargs", args), "bootcmd", cmd);
    Entries trial = with(trial_of(before), "bootcount", "3");
    put_both(trial);
    boot();
    EXPECT_EQ(read_file(cam + "/proc/cmdline"), args + "\n");
    EXPECT_EQ(get(on_flash(0).entries, "bootargs"), args);  // the count saved copy 1, the fallback copy 0
    EXPECT_EQ(get(on_flash(0).entries, "bootcmd"), cmd);
}

// ---- the commands

struct CommandCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;  // over the factory environment
    std::string out;      // the kernel, rootfs and bank lines; "1", "2": that bank's; KERNEL2: bank 2's kernel line
    std::string stop;     // on stderr, when no kernel started
    std::string cmdline;  // "1", "2": that bank's bootargs; ARGS2 stands for bank 2's
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Command : public Boot, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Command, RunsTheCommandsLiterally)
{
    const CommandCase& c = GetParam();
    Entries e = factory;
    const std::string args1 = get(factory, "bootargs");
    std::string args2 = args1;
    replace(args2, "ubi.mtd=fs1", "ubi.mtd=fs2");
    e = with(e, "args1", args1);
    e = with(e, "args2", args2);
    for (const auto& [name, value] : c.vars)
        e = value == "-" ? without(e, name) : with(e, name, value);
    put_both(e);
    const std::string flash_before = read_file(device(0)) + read_file(device(1));
    Output o = boot();
    std::string out = c.out == "1" ? bank1 : c.out == "2" ? bank2 : c.out;
    if (out.rfind("KERNEL2\n", 0) == 0)
        out.replace(0, 8, bank2.substr(0, bank2.find('\n') + 1));
    std::string cmdline = c.cmdline == "1" ? args1 : c.cmdline == "2" ? args2 : c.cmdline;
    if (cmdline.rfind("ARGS2", 0) == 0)
        cmdline.replace(0, 5, args2);
    EXPECT_EQ(o.out, "environment copy 0\n" + out);
    EXPECT_EQ(o.rc, out.find("bank none") == std::string::npos ? 0 : 1);
    EXPECT_EQ(o.err, c.stop.empty() ? "" : "camsim: no kernel started: " + c.stop + "\n");
    EXPECT_EQ(read_file(cam + "/proc/cmdline"), cmdline + "\n");
    EXPECT_TRUE(read_file(device(0)) + read_file(device(1)) == flash_before);
}

const std::string load2 = "nand read 0x42000000 ker2 0x100000";
const std::string no_bank = "kernel none\nrootfs none\nbank none\n";

INSTANTIATE_TEST_SUITE_P(
    Interpreter, Command,
    ::testing::Values(
        CommandCase{"FactoryBootcmd", {}, "1", "", "1"},
        CommandCase{"VariablesReplacedWhenTheCommandRuns",
                    {{"bootcmd", "setenv k ker2; setenv a ${args2}; setenv bootargs ${a}; nand read 0x42000000 ${k} "
                                 "0x100000; bootm 0x42000000"}},
                    "2", "", "2"},
        CommandCase{"SemicolonInAValueSeparatesNothing",
                    {{"bootcmd", "setenv bootargs ${semi}; " + load2 + "; bootm"}, {"semi", "ubi.mtd=fs2 a;b"}},
                    "2", "", "ubi.mtd=fs2 a;b"},
        CommandCase{"UnsetVariableIsEmptyAndBlanksCollapse",
                    {{"bootcmd", "setenv bootargs  ${nothing}  ${args2}   x ; " + load2 + "; bootm"}}, "2", "",
                    "ARGS2 x"},
        CommandCase{"SetenvWithoutValueDeletes",
                    {{"bootcmd", "setenv bootargs; " + load2 + "; bootm 0x42000000"}},
                    "KERNEL2\nrootfs none\nbank none\n", "", ""},
        CommandCase{"RunSeveralVariables",
                    {{"bootcmd", "run setargs loadboot"}, {"setargs", "setenv bootargs ${args2}"},
                     {"loadboot", load2 + "; bootm 0x42000000"}},
                    "2", "", "2"},
        CommandCase{"BootmUsesTheBootargsOfItsTime",
                    {{"bootcmd", load2 + "; setenv bootargs ${args2}; bootm 0x42000000; setenv bootargs late"}}, "2",
                    "", "2"},
        CommandCase{"BootmStartsTheImageAtItsAddress",
                    {{"bootcmd", "nand read 0x41000000 ker2 0x100000; nand read 42000000 ker1 0x100000; bootm "
                                 "0x42000000"}},
                    "1", "", "1"},
        CommandCase{"CommandsAfterBootmNeverRun", {{"bootcmd", "run bootcmd1; saveenv"}, {"bootcmd1", "nand read "
                    "0x42000000 ker1 0x100000; bootm"}}, "1", "", "1"},
        CommandCase{"DefaultCommandStops", {{"bootcmd", "bootp; nand read 0x42000000 ker1 0x100000; bootm"}}, no_bank,
                    "bootp: unknown command", "1"},
        CommandCase{"UnknownPartitionStops", {{"bootcmd", "nand read 0x42000000 ker3 0x100000; bootm"}}, no_bank,
                    "nand read: no partition ker3", "1"},
        CommandCase{"NothingLoadedAtTheAddressStops",
                    {{"bootcmd", "nand read 0x42000000 ker1 0x100000; bootm 0x43000000"}}, no_bank,
                    "bootm: nothing loaded at 0x43000000", "1"},
        CommandCase{"RunLoopStops", {{"bootcmd", "run loop"}, {"loop", "setenv bootargs x; run loop"}}, no_bank,
                    "run: nested more than 16 deep", "x"},
        CommandCase{"RunOfAnUnsetVariableStops", {{"bootcmd", "run nothing; bootm"}}, no_bank,
                    "run: nothing is not set", "1"},
        CommandCase{"BootcmdUnset", {{"bootcmd", "-"}}, no_bank, "bootcmd is not set", "1"},
        CommandCase{"BootcmdWithoutBootm", {{"bootcmd", "nand read 0x42000000 ker1 0x100000"}}, no_bank,
                    "bootcmd ended without starting a kernel", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- the boot loader's saves among the programs'

struct Sequence {
    const char* name;
    uint8_t flag0, flag1;  // of the trial's two copies
    // B: a boot; a digit: `update -D DIGIT`, a save of the programs (both copies, the other first).
    const char* steps;
    std::vector<std::string> saves;  // for each boot: the copy taken and the save's line
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class Wrap : public Boot, public ::testing::WithParamInterface<Sequence> {};

// Around the counter's wrap, every boot takes the copy holding the newest data: its count goes
// on from the last boot's, and the last bootdelay the programs saved is in it.
TEST_P(Wrap, EveryBootTakesTheNewestCopy)
{
    const Sequence& s = GetParam();
    const Entries trial = with(trial_of(factory), "bootlimit", "0");
    put(0, s.flag0, trial);
    put(1, s.flag1, trial);
    size_t boots = 0;
    std::string bootdelay = get(factory, "bootdelay");
    for (const char* step = s.steps; *step; ++step) {
        SCOPED_TRACE(std::string("step ") + std::to_string(step - s.steps + 1) + " " + *step);
        if (*step != 'B') {
            bootdelay = std::string(1, *step);
            RunResult r = run(bin("update-sim"), {"-D", bootdelay}, cam);
            ASSERT_EQ(r.status, 0) << r.err;
            continue;
        }
        ASSERT_LT(boots, s.saves.size());
        Output o = boot();
        ++boots;
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.out, "environment copy " + s.saves[boots - 1].substr(0, 1) + "\nbootcount " + std::to_string(boots) +
                             " limit off\nsaveenv copy " + s.saves[boots - 1].substr(2) + "\n" + bank2);
        const Copy written = on_flash(s.saves[boots - 1][2] - '0');
        EXPECT_EQ(get(written.entries, "bootcount"), std::to_string(boots));
        EXPECT_EQ(get(written.entries, "bootdelay"), bootdelay);
    }
    EXPECT_EQ(boots, s.saves.size());
}

// "0 1 flag 0": copy 0 taken, copy 1 written with flag 0. No limit: the trial goes on.
INSTANTIATE_TEST_SUITE_P(
    Counter, Wrap,
    ::testing::Values(Sequence{"BootLoaderWrapsIntoCopy1", 0xFF, 0xFE, "B5B", {"0 1 flag 0", "1 0 flag 3"}},
                      Sequence{"BootLoaderWrapsIntoCopy0ThenTheProgramsSave", 0xFE, 0xFF, "B5B",
                               {"1 0 flag 0", "0 1 flag 3"}},
                      Sequence{"BootLoaderWrapsIntoCopy0", 0xFE, 0xFF, "BB5B",
                               {"1 0 flag 0", "0 1 flag 1", "1 0 flag 4"}},
                      Sequence{"ProgramsWrapIntoCopy0", 0xFE, 0xFD, "5B6B", {"0 1 flag 1", "1 0 flag 4"}},
                      Sequence{"ProgramsWrapIntoCopy1", 0xFD, 0xFE, "5B6BB",
                               {"1 0 flag 1", "0 1 flag 4", "1 0 flag 5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- power cuts

struct CutCase {
    const char* name;
    bool nor;
    const char* bootcount;  // before the boot that is cut
    long mutations;         // of that boot's saves
    int bank;               // that the boot after the cut starts
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class Cut : public Boot, public ::testing::WithParamInterface<CutCase> {};

long flash_mutations(const std::map<std::string, DevStats>& stats)
{
    long n = 0;
    for (const auto& [dev, s] : stats)
        n += s.erased + s.programmed;
    return n;
}

// The power fails at each erase and page program of the boot loader's saves in turn: the boot
// ends there, and the next one starts the bank the cut boot would have started, counting again.
TEST_P(Cut, APowerCutDuringASaveLeavesACameraThatBootsTheSameBank)
{
    const CutCase& c = GetParam();
    if (c.nor)
        make_nor();
    put_both(with(trial_of(factory), "bootcount", c.bootcount), c.nor ? 1 : 4, c.nor ? 0 : 3);
    write_file(cam + "/proc/cmdline", "before\n");
    CameraTemplate camera;
    ASSERT_TRUE(camera.load(cam));
    const long before = flash_mutations(stats());
    const std::string bootargs2 = get(trial_of(factory), "bootargs");
    const long first_count = std::stol(c.bootcount) + 1;
    for (long n = 1; n <= c.mutations + 1; ++n) {
        SCOPED_TRACE("cut " + std::to_string(n));
        ASSERT_TRUE(camera.restore(cam));
        Output o = boot(n);
        if (n > c.mutations) {
            // Past the last mutation: the boot is not cut.
            EXPECT_EQ(o.rc, 0) << o.out;
            EXPECT_EQ(flash_mutations(stats()) - before, c.mutations);
            break;
        }
        ASSERT_EQ(o.rc, 137) << o.out;
        EXPECT_EQ(o.out.substr(o.out.size() - 11), "power lost\n");
        EXPECT_EQ(flash_mutations(stats()) - before, n);
        EXPECT_EQ(read_file(cam + "/proc/cmdline"), "before\n");

        // A cut in the count's save loses the count; one in the fallback's save keeps it.
        o = boot();
        EXPECT_EQ(o.rc, 0) << o.err;
        const long saves = c.bank == 1 ? 2 : 1;
        const long count = first_count + (n > c.mutations / saves ? 1 : 0) * (saves - 1);
        EXPECT_NE(o.out.find("\nbootcount " + std::to_string(count) + " limit 3\nsaveenv copy "), std::string::npos)
            << o.out;
        EXPECT_EQ(o.out.substr(o.out.size() - 7), "bank " + std::to_string(c.bank) + "\n") << o.out;
        EXPECT_EQ(read_file(cam + "/proc/cmdline"), (c.bank == 2 ? bootargs2 : get(factory, "bootargs")) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, Cut,
    ::testing::Values(CutCase{"NandCount", false, "0", 2 + 128, 2},
                      CutCase{"NorCount", true, "1", 4 + 256 + 1, 2},
                      CutCase{"NandCountAndFallback", false, "3", 2 * (2 + 128), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- where the copies lie: the board's offsets, size and range

struct PlaceCase {
    const char* name;
    BootEnvLayout layout;
    const char* bad[2];  // bad blocks of env1, env2 (erase blocks of 256 KiB)
    long at[2];          // where each copy is put; -1: nowhere
    bool saved;          // false: copy 1 has no place left in its range
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class Place : public Boot, public ::testing::WithParamInterface<PlaceCase> {};

// Partitions of 1 MiB in erase blocks of 256 KiB (a port's flash). Copy 0 holds a release on
// trial, copy 1 the release before: the boot counts and saves into copy 1 where the layout has
// it. A decoy copy of bank 2 with a higher flag lies at every partition's start past its first
// block, where a reader stepping in 512 KiB units would look.
TEST_P(Place, TheCopiesAreReadAndSavedWhereTheLayoutHasThem)
{
    const PlaceCase& c = GetParam();
    std::vector<MtdPart> parts = read_mtd_layout(cam);
    for (int copy : {0, 1}) {
        MtdPart& p = parts[size_t(copy) + 1];
        p.size = 0x100000;
        p.erasesize = 0x40000;
        p.data.assign(p.size, '\xFF');
        p.data.replace(0x80000, env_copy_size,
                       envtest::copy_bytes(9, envtest::data_area(without(trial_of(factory), "upgrade_available"))));
        const Entries e = copy == 0 ? trial_of(factory) : factory;
        if (c.at[copy] >= 0)
            p.data.replace(size_t(c.at[copy]), env_copy_size, envtest::copy_bytes(copy == 0 ? 4 : 3, envtest::data_area(e)));
        if (*c.bad[copy])
            p.bad = std::string("bad=") + c.bad[copy];
    }
    write_mtd_layout(cam, parts);
    const std::string env2_before = read_file(device(1));

    Output o = capture([&] { return camsim_boot(cam, 0, c.layout); });
    EXPECT_EQ(o.out, "environment copy 0\nbootcount 1 limit 3\n" +
                         std::string(c.saved ? "saveenv copy 1 flag 5\n" : "saveenv copy 1 not saved: bad block\n") + bank2)
        << o.err;
    if (!c.saved) {
        EXPECT_TRUE(read_file(device(1)) == env2_before);
        return;
    }
    const std::string env2 = read_file(device(1));
    const std::string bytes = env2.substr(size_t(c.at[1]), env_copy_size);
    EXPECT_EQ(crc32(0, bytes.data() + 5, env_data_size), envtest::stored_crc(bytes));
    EXPECT_EQ(get(envtest::parse_entries(bytes.data() + 5, env_data_size), "bootcount"), "1");
    EXPECT_EQ(stats()["mtd2"].bad_writes, 0);
}

// Layouts: {offsets}, size, range.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Place,
    ::testing::Values(PlaceCase{"AtAnOffset", {{0xC0000, 0xC0000}, 0x40000, 0}, {"", ""}, {0xC0000, 0xC0000}, true},
                      PlaceCase{"PastABadBlock", {{0, 0}, 0x40000, 0x100000}, {"0", "0"}, {0x40000, 0x40000}, true},
                      PlaceCase{"PastTwoBadBlocks", {{0, 0}, 0x40000, 0x100000}, {"0,1", "0,1"}, {0x80000, 0x80000},
                                true},
                      PlaceCase{"FirstBlockGoodInARange", {{0, 0}, 0x40000, 0x100000}, {"", ""}, {0, 0}, true},
                      PlaceCase{"NoGoodBlockLeft", {{0, 0}, 0x40000, 0x100000}, {"0", "0,1,2,3"}, {0x40000, -1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
