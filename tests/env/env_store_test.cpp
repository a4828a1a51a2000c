// The redundant store: which copy is used, how a save writes both, and what failures leave.
#include "tests/env/env_fixture.h"
#include "tests/support/camera.h"

#include <cstdio>
#include <functional>
#include <cstring>

using namespace envtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class Store : public EnvCamera {
public:
    void make_nor(bool mtd1, bool mtd2)
    {
        std::string conf = qvtest::read_file(dir / "flash.conf");
        std::string out;
        size_t pos = 0;
        while (pos < conf.size()) {
            size_t nl = conf.find('\n', pos);
            std::string line = conf.substr(pos, nl == std::string::npos ? nl : nl - pos + 1);
            pos = nl == std::string::npos ? conf.size() : nl + 1;
            if ((mtd1 && line.rfind("mtd1 ", 0) == 0) || (mtd2 && line.rfind("mtd2 ", 0) == 0)) {
                size_t at = line.find(" nand");
                EXPECT_NE(at, std::string::npos) << line;
                if (at != std::string::npos)
                    line.replace(at, 5, " nor");
            }
            out += line;
        }
        qvtest::write_file(dir / "flash.conf", out);
        sim_reset();
    }

    // Environment devices whose erase block is the whole 512 KiB unit, as on the reference
    // camera: a save must read the unit's second half before it erases.
    void unit_sized_blocks()
    {
        std::string conf = qvtest::read_file(dir / "flash.conf");
        for (const char* dev : {"mtd1 env1 0x80000 0x20000 ", "mtd2 env2 0x80000 0x20000 "}) {
            size_t at = conf.find(dev);
            ASSERT_NE(at, std::string::npos) << dev;
            conf.replace(at + strlen(dev) - 8, 7, "0x80000");
        }
        qvtest::write_file(dir / "flash.conf", conf);
        sim_reset();
    }
};

struct PickCase {
    bool good0;
    uint8_t flag0;
    bool good1;
    uint8_t flag1;
    const char* expected;
};

}  // namespace

TEST_F(Store, PicksTheCopyByCrcThenByCounter)
{
    const PickCase cases[] = {
        {true, 0xFF, true, 0x00, "1"},  // the counter wrapped in copy 1
        {true, 0x00, true, 0xFF, "0"},  // ... or in copy 0: the boot loader takes 0 over 0xFF either way
        {true, 5, true, 5, "0"},
        {true, 5, true, 7, "1"},
        {true, 7, true, 5, "0"},
        {false, 9, true, 1, "1"},
        {true, 1, false, 9, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.good0 << "/" << int(c.flag0) << " " << c.good1 << "/"
                                        << int(c.flag1));
        write_copy(0, c.flag0, data_area({"copy=0"}), c.good0);
        write_copy(1, c.flag1, data_area({"copy=1"}), c.good1);
        env_store_release();
        sim_reset();
        CaptureStderr();
        ASSERT_EQ(env_store_open(), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_NE(env_store_get("copy"), nullptr);
        EXPECT_STREQ(env_store_get("copy"), c.expected);
    }
}

TEST_F(Store, PicksTheCopyByActiveFlagOnNor)
{
    make_nor(true, true);
    const PickCase cases[] = {
        {true, 1, true, 0, "0"},       {true, 0, true, 1, "1"},    {true, 1, true, 1, "0"},
        {true, 0xFF, true, 1, "0"},    {true, 1, true, 0xFF, "1"}, {true, 2, true, 3, "0"},
        {false, 1, true, 0, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.flag0) << " " << int(c.flag1));
        write_copy(0, c.flag0, data_area({"copy=0"}), c.good0);
        write_copy(1, c.flag1, data_area({"copy=1"}), c.good1);
        env_store_release();
        sim_reset();
        ASSERT_EQ(env_store_open(), 0);
        ASSERT_NE(env_store_get("copy"), nullptr);
        EXPECT_STREQ(env_store_get("copy"), c.expected);
    }
}

TEST_F(Store, NorSaveLeavesTheOtherCopyActive)
{
    make_nor(true, true);
    write_copy(0, 1, data_area({"a=1"}));
    write_copy(1, 0, data_area({"a=1"}));
    ASSERT_EQ(env_store_open(), 0);
    ASSERT_EQ(env_store_set("b", "2"), 0);
    const Copy c0 = read_copy(0), c1 = read_copy(1);
    EXPECT_TRUE(c0.crc_ok && c1.crc_ok);
    EXPECT_EQ(c0.flag, 0);
    EXPECT_EQ(c1.flag, 1);
    EXPECT_EQ(c0.entries, (Entries{"a=1", "b=2"}));
    EXPECT_EQ(c1.entries, c0.entries);
    EXPECT_TRUE(second_halves_intact());
    EXPECT_EQ(reopen(), (Entries{"a=1", "b=2"}));
}

TEST_F(Store, SaveWritesTheOtherCopyFirstAndKeepsTheCopyInUseNewer)
{
    write_copy(0, 5, data_area(camera_env()));
    write_copy(1, 7, data_area(camera_env()));
    ASSERT_EQ(env_store_open(), 0);
    ASSERT_EQ(env_store_set("sn", "Q123"), 0);
    const Copy c0 = read_copy(0), c1 = read_copy(1);
    EXPECT_TRUE(c0.crc_ok);
    EXPECT_TRUE(c1.crc_ok);
    EXPECT_EQ(c0.flag, 8);
    EXPECT_EQ(c1.flag, 9);
    Entries expected = camera_env();
    expected.push_back("sn=Q123");
    EXPECT_EQ(c0.entries, expected);
    EXPECT_EQ(c1.entries, expected);
    EXPECT_TRUE(second_halves_intact());

    // Another save in the same run goes on counting from the kept copy.
    ASSERT_EQ(env_store_set("sn", "Q124"), 0);
    EXPECT_EQ(read_copy(0).flag, 10);
    EXPECT_EQ(read_copy(1).flag, 11);
    EXPECT_TRUE(second_halves_intact());
    expected.back() = "sn=Q124";
    EXPECT_EQ(reopen(), expected);
}

TEST_F(Store, ErasedFlashGivesTheDefaultEnvironmentAndWritesNothingUntilAChange)
{
    std::string erased(env_copy_size, '\xFF');
    for (int c = 0; c < 2; ++c) {
        std::string dev = read_dev(c);
        dev.replace(0, env_copy_size, erased);
        qvtest::write_file(dev_path(c), dev);
    }
    sim_reset();
    const std::string before0 = read_dev(0), before1 = read_dev(1);
    CaptureStderr();
    ASSERT_EQ(env_store_open(), 0);
    EXPECT_EQ(GetCapturedStderr(), "Warning: Bad CRC, using default environment\n");
    const Entries defaults{
        "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
        "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm",
        "bootdelay=5", "baudrate=115200"};
    EXPECT_EQ(in_use(), defaults);
    EXPECT_EQ(read_dev(0), before0);
    EXPECT_EQ(read_dev(1), before1);

    ASSERT_EQ(env_store_set("bootdelay", "3"), 0);
    const Entries changed{defaults[0], defaults[2], "bootdelay=3"};
    const Copy c0 = read_copy(0), c1 = read_copy(1);
    EXPECT_TRUE(c0.crc_ok && c1.crc_ok);
    EXPECT_EQ(c1.flag, 0x00);  // the 0xFF read from copy 0, plus one
    EXPECT_EQ(c0.flag, 0x01);
    EXPECT_EQ(c0.entries, changed);
    EXPECT_EQ(c1.entries, changed);
    EXPECT_TRUE(second_halves_intact());
    EXPECT_EQ(reopen(), changed);
}

TEST_F(Store, OpenFailuresLeaveAStoreThatNeitherAnswersNorWrites)
{
    struct Case {
        const char* name;
        void (*prepare)(Store&);
        const char* message;
    };
    const Case cases[] = {
        {"missing device",
         [](Store& t) { std::remove((t.dir / "dev/mtd2").c_str()); },
         "Cannot access MTD device /dev/mtd2: No such file or directory\n"},
        {"neither copy can be read", [](Store& t) { t.set_faults("fail read /dev/mtd1 1 EIO\nfail read /dev/mtd2 1 EIO\n"); },
         "Read error on /dev/mtd1: Input/output error\nRead error on /dev/mtd2: Input/output error\n"},
        {"NOR and NAND", [](Store& t) { t.make_nor(false, true); }, "Incompatible flash types!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        auto contents = [&](int copy) {
            return qvtest::file_exists(dev_path(copy)) ? read_dev(copy) : std::string("<none>");
        };
        const std::string before0 = contents(0), before1 = contents(1);

        CaptureStderr();
        EXPECT_EQ(env_store_open(), -1);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        set_faults("");

        EXPECT_EQ(env_store_get("bootargs"), nullptr);
        CaptureStderr();
        EXPECT_EQ(env_store_set("bootdelay", "0"), -1);
        EXPECT_EQ(env_store_save(), -1);
        EXPECT_EQ(hs_printenv(), -1);
        EXPECT_EQ(GetCapturedStderr(), "Error: environment not available\n"
                                       "Error: environment not available\n");
        PartitionTable table;
        EXPECT_EQ(flprog_get_part_table(&table), -1);
        EXPECT_STREQ(table.bootargs, "");
        EXPECT_EQ(table.records[3].size, 0u);
        EXPECT_EQ(contents(0), before0);
        EXPECT_EQ(contents(1), before1);
    }
}

// A copy that cannot be read is one failed copy: the other is the environment in use, and a
// save, which needs both, is refused with a line naming the copy and why; nothing is written.
TEST_F(Store, OneCopyThatCannotBeReadIsOneFailedCopy)
{
    struct Case {
        const char* name;
        std::function<void(Store&)> prepare;
        int failed;
        std::string message, why;
        std::string refresh = "";  // what reading copy 0 again prints
    };
    auto bad = [](int dev, const char* blocks) {
        return [=](Store& t) {
            qvtest::set_bad_blocks(t.dir / "flash.conf", dev, blocks);
            sim_reset();
        };
    };
    const Case cases[] = {
        {"copy 0 cannot be opened", [](Store& t) { t.set_faults("fail open /dev/mtd1 1 EACCES\n"); }, 0,
         "Can't open /dev/mtd1: Permission denied\n", "cannot be read"},
        {"copy 1 unreadable", [](Store& t) { t.set_faults("fail read /dev/mtd2 1 EIO\n"); }, 1,
         "Read error on /dev/mtd2: Input/output error\n", "cannot be read"},
        {"no MTD information", [](Store& t) { t.set_faults("fail MEMGETINFO /dev/mtd1 1 EIO\n"); }, 0,
         "Cannot get MTD information: Input/output error\n", "cannot be read"},
        {"bad-block query fails", [](Store& t) { t.set_faults("fail MEMGETBADBLOCK /dev/mtd2 1 EIO\n"); }, 1,
         "Cannot read bad block mark: Input/output error\n", "cannot be read"},
        {"first erase block of copy 1 bad", bad(2, "0"), 1, "Too few good blocks within range\n",
         "has too few good erase blocks in its range"},
        {"a bad block inside copy 0", bad(1, "1"), 0, "Too few good blocks within range\n",
         "has too few good erase blocks in its range", "Too few good blocks within range\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string before0 = read_dev(0), before1 = read_dev(1);
        c.prepare(*this);
        CaptureStderr();
        EXPECT_EQ(env_store_open(), 0);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        set_faults("");
        ASSERT_NE(env_store_get("bootargs"), nullptr);
        EXPECT_TRUE(env_store_read_from_flash());
        EnvCopyHealth h[2];
        EXPECT_EQ(env_store_health(h), 1);
        EXPECT_STREQ(h[c.failed].failed, c.why.c_str());
        EXPECT_TRUE(h[1 - c.failed].in_use);

        const std::string dev = c.failed == 0 ? "env1 (/dev/mtd1)" : "env2 (/dev/mtd2)";
        CaptureStderr();
        EXPECT_EQ(env_store_set("bootdelay", "0"), ENV_NOT_SAVED);
        EXPECT_EQ(env_store_sync(), -1);
        EXPECT_EQ(GetCapturedStderr(), "Error: environment copy in " + dev + " " + c.why + ": nothing saved\n"
                                       "Error: can't write fw_env to flash\n" + c.refresh +
                                       "Error: environment copy in " + dev + " " + c.why + ": nothing saved\n"
                                       "Error: environment copy /dev/mtd1 does not hold the current environment\n");
        EXPECT_TRUE(read_dev(0) == before0);
        EXPECT_TRUE(read_dev(1) == before1);
    }
}

TEST_F(Store, ReleasedStoreIsNotUsed)
{
    ASSERT_EQ(env_store_open(), 0);
    ASSERT_NE(env_store_get("bootcmd"), nullptr);
    EXPECT_EQ(env_store_release(), 0);
    const std::string before0 = read_dev(0), before1 = read_dev(1);
    EXPECT_EQ(env_store_get("bootcmd"), nullptr);
    CaptureStderr();
    EXPECT_EQ(env_store_set("bootdelay", "0"), -1);
    EXPECT_EQ(GetCapturedStderr(), "Error: environment not available\n");
    EXPECT_EQ(read_dev(0), before0);
    EXPECT_EQ(read_dev(1), before1);
}

// One failing call during a save, with copy 0 or copy 1 in use: the messages, the result, and
// what the next run finds. A single failure never costs both copies: once the other copy's erase
// began, the copy in use is left as it was; before that, the copy in use alone takes the change
// and the save says so. The erase unit's second half, which no copy uses, is never erased, so
// no failure costs it; nor does a save read anything, the copy filling its erase blocks.
TEST_F(Store, AFailingCallDuringASaveLeavesAValidCopy)
{
    struct Case {
        int current;
        const char* fault;
        int result;
        const char* messages;
        bool next_is_new;
    };
    const char* cant_write = "Error: can't write fw_env to flash\n";
    const char* only_mtd1 = "Warning: environment copy /dev/mtd2 not written, only /dev/mtd1 holds the change\n";
    const std::string mark_error = std::string("Cannot read bad block mark: Input/output error\n") + only_mtd1;
    const Case cases[] = {
        {0, "fail MEMERASE /dev/mtd2 1 EIO", ENV_NOT_SAVED, "MTD erase error on /dev/mtd2: Input/output error\n",
         false},
        {0, "fail write /dev/mtd2 1 EIO", ENV_NOT_SAVED, "Write error on /dev/mtd2: Input/output error\n", false},
        // Programmed whole and still failed: the other copy holds the change, reported as not saved.
        {0, "fail write /dev/mtd2 1 EIO programmed=262144", ENV_NOT_SAVED,
         "Write error on /dev/mtd2: Input/output error\n", true},
        {0, "fail MEMGETBADBLOCK /dev/mtd2 1 EIO", ENV_SAVED_IN_USE, mark_error.c_str(), true},
        {0, "fail read /dev/mtd2 1 EIO", ENV_SAVED, "", true},
        {0, "fail lseek /dev/mtd2 1 EIO", ENV_NOT_SAVED, "Seek error on /dev/mtd2: Input/output error\n", false},
        {0, "fail MEMERASE /dev/mtd1 1 EIO", ENV_NOT_SAVED,
         "MTD erase error on /dev/mtd1: Input/output error\n", true},
        {0, "fail write /dev/mtd1 1 EIO", ENV_NOT_SAVED, "Write error on /dev/mtd1: Input/output error\n", true},
        {0, "fail read /dev/mtd1 1 EIO", ENV_SAVED, "", true},
        {0, "fail close /dev/mtd2 1 EIO", ENV_NOT_SAVED, "I/O error on /dev/mtd2: Input/output error\n", true},
        {0, "fail close /dev/mtd1 1 EIO", ENV_NOT_SAVED, "I/O error on /dev/mtd1: Input/output error\n", true},
        {0, "fail open /dev/mtd2 1 EACCES", ENV_NOT_SAVED, "Can't open /dev/mtd2: Permission denied\n", false},
        {0, "fail open /dev/mtd1 1 EACCES", ENV_NOT_SAVED, "Can't open /dev/mtd1: Permission denied\n", false},
        {1, "fail MEMERASE /dev/mtd1 1 EIO", ENV_NOT_SAVED, "MTD erase error on /dev/mtd1: Input/output error\n",
         false},
        {1, "fail write /dev/mtd2 1 EIO", ENV_NOT_SAVED, "Write error on /dev/mtd2: Input/output error\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TearDown();
        SetUp();
        write_copy(c.current, 9, data_area(camera_env()));
        write_copy(1 - c.current, 8, data_area(camera_env()));
        sim_reset();
        ASSERT_EQ(env_store_open(), 0);
        set_faults(std::string(c.fault) + "\n");

        CaptureStderr();
        EXPECT_EQ(env_store_set("bootdelay", "4"), c.result);
        EXPECT_EQ(GetCapturedStderr(), std::string(c.messages) + (c.result < 0 ? cant_write : ""));

        set_faults("");
        Entries fresh = camera_env();
        fresh.erase(fresh.begin() + 2);
        fresh.push_back("bootdelay=4");
        CaptureStderr();
        EXPECT_EQ(reopen(), c.next_is_new ? fresh : camera_env());
        EXPECT_EQ(GetCapturedStderr(), "");  // never the default environment
        EXPECT_TRUE(read_copy(0).crc_ok || read_copy(1).crc_ok);
        EXPECT_TRUE(second_halves_intact());
    }
}

// Saves whose write of the other copy keeps failing before its erase (a worn copy whose bad-block
// marks can no longer be asked, so that its place is unknown): each save reaches the copy in use
// and says so, and the next open (by the boot
// loader's pick rules) still takes the copy holding the newest data, across the counter's wrap.
// (A NOR save asks and reads nothing before its erase: it cannot fail before it.)
TEST_F(Store, WornOtherCopyNeverWinsOverTheNewestData)
{
    struct Case {
        const char* name;
        bool nor;
        int current;
        uint8_t flag_in_use, flag_other;
        int saves;
    };
    const Case cases[] = {
        {"NAND copy 0 in use, counter wraps", false, 0, 250, 249, 4},
        {"NAND copy 1 in use, counter wraps", false, 1, 250, 249, 4},
        {"NAND copy 1 in use at 0xFF", false, 1, 0, 0xFF, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        unit_sized_blocks();
        if (c.nor)
            make_nor(true, true);
        write_copy(c.current, c.flag_in_use, data_area({"v=0"}));
        write_copy(1 - c.current, c.flag_other, data_area({"v=0"}));
        sim_reset();
        ASSERT_EQ(env_store_open(), 0);
        const char* other_dev = c.current == 0 ? "/dev/mtd2" : "/dev/mtd1";
        const char* in_use_dev = c.current == 0 ? "/dev/mtd1" : "/dev/mtd2";
        set_faults(std::string("fail MEMGETBADBLOCK ") + other_dev + " 1+ EIO\n");
        const std::string read_error = "Cannot read bad block mark: Input/output error\n";
        for (int i = 1; i <= c.saves; ++i) {
            CaptureStderr();
            EXPECT_EQ(env_store_set("v", std::to_string(i).c_str()), ENV_SAVED_IN_USE);
            const std::string err = GetCapturedStderr();
            // The copy's place, then the copy read back: neither can be found.
            EXPECT_EQ(err, read_error + read_error + "Warning: environment copy " + other_dev +
                                               " not written, only " + in_use_dev + " holds the change\n");
        }
        EXPECT_EQ(read_copy(1 - c.current).entries, Entries{"v=0"});  // untouched, still valid
        set_faults("");
        EXPECT_EQ(reopen(), Entries{"v=" + std::to_string(c.saves)});
        // Once the other copy heals, saves go on as before.
        ASSERT_EQ(env_store_set("w", "1"), 0);
        EXPECT_EQ(read_copy(0).entries, read_copy(1).entries);
        EXPECT_EQ(reopen(), (Entries{"v=" + std::to_string(c.saves), "w=1"}));
    }
}

// The other copy's write programmed it whole and still failed; the next save's write of it
// fails before its erase, at the counter's wrap. The copy in use must then win over what the
// other copy holds on flash now (the first save's data with a newer counter), not over what it
// held when the store was opened, or the save it reported is gone at the next start.
// A save leaves what follows the list erased (0xFF), so that only the pages the list takes are
// programmed, and touches nothing outside the copy's erase blocks: the partition's second half
// stays as it was where the copy fills erase blocks of its own, and is erased with the copy's
// block where that block is the whole partition (as the boot loader's save erases it). An
// emptied list keeps its two NULs.
TEST_F(Store, ASaveProgramsTheListAndLeavesItsRestErased)
{
    for (bool unit_blocks : {false, true}) {
        SCOPED_TRACE(unit_blocks ? "512 KiB erase blocks" : "128 KiB erase blocks");
        TearDown();
        SetUp();
        if (unit_blocks)
            unit_sized_blocks();
        ASSERT_EQ(env_store_open(), 0);
        ASSERT_EQ(env_store_set("sn", "Q123"), 0);
        Entries expected = camera_env();
        expected.push_back("sn=Q123");
        std::string list;
        for (const std::string& e : expected)
            list += e + '\0';
        list += '\0';
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            const std::string dev = read_dev(c);
            EXPECT_TRUE(read_copy(c).crc_ok);
            EXPECT_EQ(dev.substr(5, list.size()), list);
            EXPECT_EQ(dev.find_first_not_of('\xFF', 5 + list.size()), unit_blocks ? std::string::npos : env_copy_size);
        }
        EXPECT_EQ(second_halves_intact(), !unit_blocks);

        for (const std::string& e : camera_env())
            ASSERT_EQ(env_store_set(e.substr(0, e.find('=')).c_str(), ENV_DELETE), 0);
        ASSERT_EQ(env_store_set("sn", ENV_DELETE), 0);
        const std::string dev = read_dev(0);
        EXPECT_TRUE(read_copy(0).crc_ok);
        EXPECT_EQ(dev.substr(5, 3), std::string("\0\0\xFF", 3));
        EXPECT_EQ(reopen(), Entries{});
    }
}

TEST_F(Store, TheFlagIsChosenAgainstTheOtherCopyAsItIsOnFlash)
{
    unit_sized_blocks();
    write_copy(0, 0xFD, data_area({"v=0"}));
    write_copy(1, 0xFC, data_area({"v=0"}));
    sim_reset();
    ASSERT_EQ(env_store_open(), 0);
    // The first save asks env2's one block three times (its place, its erase, its program).
    set_faults("fail write /dev/mtd2 1 EIO programmed=262144\nfail MEMGETBADBLOCK /dev/mtd2 4 EIO\n");
    CaptureStderr();
    EXPECT_EQ(env_store_set("v", "1"), ENV_NOT_SAVED);
    EXPECT_EQ(GetCapturedStderr(), "Write error on /dev/mtd2: Input/output error\n"
                                   "Error: can't write fw_env to flash\n");
    EXPECT_EQ(read_copy(1).entries, Entries{"v=1"});
    EXPECT_EQ(read_copy(1).flag, 0xFE);
    EXPECT_EQ(read_copy(0).entries, Entries{"v=0"});  // the copy in use was not touched

    CaptureStderr();
    EXPECT_EQ(env_store_set("v", "2"), ENV_SAVED_IN_USE);
    EXPECT_EQ(GetCapturedStderr(), "Cannot read bad block mark: Input/output error\n"
                                   "Warning: environment copy /dev/mtd2 not written, only /dev/mtd1 holds the change\n");
    set_faults("");
    EXPECT_EQ(reopen(), Entries{"v=2"});
}

namespace {

std::string describe(const EnvCopyHealth& h)
{
    char text[160];
    snprintf(text, sizeof text, "%s found=%d read=%d crc=%d flag=%u bad=%d blocks=%d/%d in_use=%d%s%s",
             h.path[0] ? h.path : "-", h.found, h.readable, h.crc_good, unsigned(h.flag), h.bad_blocks,
             h.blocks_needed, h.blocks_in_range, h.in_use, h.failed ? " failed: " : "", h.failed ? h.failed : "");
    return text;
}

// What a check sees of each copy after the open, whether or not the open succeeded.
TEST_F(Store, HealthTellsWhatTheOpenFoundOfEachCopy)
{
    struct Case {
        const char* name;
        void (*prepare)(Store&);
        int opened;
        int intact;
        bool defaulted;
        std::string copy0, copy1;
    };
    const Case cases[] = {
        {"both intact", [](Store&) {}, 0, 2, false,
         "/dev/mtd1 found=1 read=1 crc=1 flag=7 bad=0 blocks=2/2 in_use=1",
         "/dev/mtd2 found=1 read=1 crc=1 flag=6 bad=0 blocks=2/2 in_use=0"},
        {"copy 0 damaged", [](Store& t) { t.write_copy(0, 7, data_area(camera_env()), false); }, 0, 1, false,
         "/dev/mtd1 found=1 read=1 crc=0 flag=7 bad=0 blocks=2/2 in_use=0",
         "/dev/mtd2 found=1 read=1 crc=1 flag=6 bad=0 blocks=2/2 in_use=1"},
        {"neither intact",
         [](Store& t) {
             t.write_copy(0, 7, data_area(camera_env()), false);
             t.write_copy(1, 6, data_area(camera_env()), false);
         },
         0, 0, true, "/dev/mtd1 found=1 read=1 crc=0 flag=7 bad=0 blocks=2/2 in_use=0",
         "/dev/mtd2 found=1 read=1 crc=0 flag=6 bad=0 blocks=2/2 in_use=0"},
        {"env2 not in /proc/mtd",
         [](Store& t) {
             std::string mtd = qvtest::read_file(t.dir / "proc/mtd");
             mtd.replace(mtd.find("\"env2\""), 6, "\"envB\"");
             qvtest::write_file(t.dir / "proc/mtd", mtd);
         },
         -1, 0, false, "/dev/mtd1 found=1 read=0 crc=0 flag=0 bad=0 blocks=2/2 in_use=0",
         "- found=0 read=0 crc=0 flag=0 bad=-1 blocks=0/0 in_use=0"},
        // One failed copy hides nothing: the other is in use.
        {"first block of env1 bad",
         [](Store&t) {
             qvtest::set_bad_blocks(t.dir / "flash.conf", 1, "0");
             sim_reset();
         },
         0, 1, false,
         "/dev/mtd1 found=1 read=0 crc=0 flag=0 bad=1 blocks=2/2 in_use=0 failed: has too few good erase blocks in its range",
         "/dev/mtd2 found=1 read=1 crc=1 flag=6 bad=0 blocks=2/2 in_use=1"},
        {"a block inside env2's copy bad",
         [](Store&t) {
             qvtest::set_bad_blocks(t.dir / "flash.conf", 2, "1");
             sim_reset();
         },
         0, 1, false, "/dev/mtd1 found=1 read=1 crc=1 flag=7 bad=0 blocks=2/2 in_use=1",
         "/dev/mtd2 found=1 read=0 crc=0 flag=0 bad=1 blocks=2/2 in_use=0 failed: has too few good erase blocks in its range"},
        {"both copies' first blocks bad",
         [](Store&t) {
             qvtest::set_bad_blocks(t.dir / "flash.conf", 1, "0");
             qvtest::set_bad_blocks(t.dir / "flash.conf", 2, "0");
             sim_reset();
         },
         -1, 0, false,
         "/dev/mtd1 found=1 read=0 crc=0 flag=0 bad=1 blocks=2/2 in_use=0 failed: has too few good erase blocks in its range",
         "/dev/mtd2 found=1 read=0 crc=0 flag=0 bad=1 blocks=2/2 in_use=0 failed: has too few good erase blocks in its range"},
        {"a bad block past the copies' blocks changes nothing",
         [](Store&t) {
             qvtest::set_bad_blocks(t.dir / "flash.conf", 1, "2,3");
             sim_reset();
         },
         0, 2, false, "/dev/mtd1 found=1 read=1 crc=1 flag=7 bad=0 blocks=2/2 in_use=1",
         "/dev/mtd2 found=1 read=1 crc=1 flag=6 bad=0 blocks=2/2 in_use=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        CaptureStderr();
        EXPECT_EQ(env_store_open(), c.opened);
        GetCapturedStderr();
        const std::string before = read_dev(0) + read_dev(1);
        EnvCopyHealth h[2];
        EXPECT_EQ(env_store_health(h), c.intact);
        EXPECT_EQ(env_store_defaulted(), c.defaulted);
        EXPECT_EQ(describe(h[0]), c.copy0);
        EXPECT_EQ(describe(h[1]), c.copy1);
        EXPECT_TRUE(read_dev(0) + read_dev(1) == before);
    }
}

}  // namespace
