// The options of update that work on the boot environment, run as the camera runs them.
#include "tests/env/env_fixture.h"

#include "platform/platform.h"
#include "tests/support/bank.h"
#include "tests/support/camera.h"

#include <cstdio>

using namespace envtest;
using qvtest::bin;
using qvtest::RunResult;

namespace {

// Each helper ends with sim_reset, as set_faults does, so that the step after a run or a new
// layout starts with fresh simulator counts.
class Program : public EnvCamera {
protected:
    // Runs the update-sim binary on the camera root with the given arguments; the result carries
    // the exit status, stdout and stderr for the test to compare.
    RunResult update(const std::vector<std::string>& args)
    {
        RunResult r = qvtest::run(bin("update-sim"), args, root);
        sim_reset();
        return r;
    }
    // Writes the same list to both copies, copy 0 with flag 7 and copy 1 with flag 6, as SetUp
    // does; the tests expect one save to leave the flags at 9 and 8, and a flag still at 7 to mean
    // nothing was written.
    void lay_out(const Entries& e)
    {
        write_copy(0, 7, data_area(e));
        write_copy(1, 6, data_area(e));
        sim_reset();
    }
    // With no shell.log the result is "", so a test that deletes the log before a run can compare
    // with "" to mean that no shell command ran.
    std::string shell_log() const
    {
        return qvtest::file_exists(dir / "sim/shell.log") ? qvtest::read_file(dir / "sim/shell.log")
                                                          : "";
    }
};

// Returns a copy of e with the first entry that starts with key= removed and key=value appended;
// e.g. with(camera_env(), "bootdelay", "7") drops "bootdelay=1" from third place and ends the list
// with "bootdelay=7", the order a save is expected to leave.
Entries with(Entries e, const std::string& key, const std::string& value)
{
    // The rfind from position 0 is a starts-with test; the "=" keeps "bootdelay" from matching an
    // entry such as "bootdelayx=".
    for (auto it = e.begin(); it != e.end(); ++it)
        if (it->rfind(key + "=", 0) == 0) {
            // Leaving the loop right after erase avoids using the invalidated iterator and removes
            // only one entry.
            e.erase(it);
            break;
        }
    // Appended whether or not an entry was removed, so a new variable also lands at the end.
    e.push_back(key + "=" + value);
    return e;
}

// The records of both banks, so that a switch to either may be made.
const Entries& bank_records()
{
    static const Entries e{
        "ker1=name:ker1\tver:0x01070049\tsize:4194304\tdate:0x07e5030f ",
        "fs1=name:fs1\tver:0x01070049\tsize:2097152\tdate:0x07e5030f ",
        "ker2=name:ker2\tver:0x01070050\tsize:4194304\tdate:0x07e50310 ",
        "fs2=name:fs2\tver:0x01070050\tsize:2097152\tdate:0x07e50310 ",
    };
    return e;
}

// Takes a by value, so the lists of the caller are left alone; order is kept, and the tests
// compare entry order exactly.
Entries operator+(Entries a, const Entries& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The camera's environment with bank 2 installed too.
Entries two_banks() { return camera_env() + Entries(bank_records().begin() + 2, bank_records().end()); }

// One option of update: its arguments, the variable it must set, the value stored (not always the
// argument as given) and the text it prints to stderr when its save fails.
struct OptionCase {
    std::vector<std::string> args;
    const char* key;
    std::string value;
    // The last stderr line of a failed save, after the store's own error lines.
    const char* failure;
};

// Built once and shared by the two tests that walk it; each case starts from its own fresh layout.
const std::vector<OptionCase>& option_cases()
{
    // -D and --delay both set bootdelay and the value is stored in decimal: "0x07" becomes "7".
    static const std::vector<OptionCase> cases{
        {{"-N", "QV-000123"}, "sn", "QV-000123", "update sn faild.\n"},
        {{"--sn", std::string(32, 's')}, "sn", std::string(32, 's'), "update sn faild.\n"},
        {{"-C", "console=ttyS0 ubi.mtd=fs1"}, "bootargs", "console=ttyS0 ubi.mtd=fs1",
         "update cmdline faild.\n"},
        {{"--bootargs", "a b c"}, "bootargs", "a b c", "update bootargs failed. \n"},
        {{"--bootcmd", "nand read 0x42000000 ker1; bootm"}, "bootcmd",
         "nand read 0x42000000 ker1; bootm", "update bootcmd failed. \n"},
        {{"-D", "0x07"}, "bootdelay", "7", "update bootdelay faild.\n"},
        {{"--delay", "0"}, "bootdelay", "0", "update bootdelay faild.\n"},
        {{"--pri_file", "upfw.bin"}, "bootfile", "upfw.bin", "update pri_file faild.\n"},
        {{"--serverip", "192.168.1.10"}, "serverip", "192.168.1.10",
         "update tftpd ip address faild.\n"},
        {{"-E", "00:0c:29:aa:bb:cc"}, "ethaddr", "00:0c:29:aa:bb:cc", "update eth0 mac faild.\n"},
        {{"--eth0_ip", "192.168.1.20"}, "ipaddr", "192.168.1.20", "update eth0 ip address faild.\n"},
        {{"--eth0_mask", "255.255.255.0"}, "netmask", "255.255.255.0",
         "update eth0 netmask faild.\n"},
        {{"--eth0_gw", "192.168.1.1"}, "gateway", "192.168.1.1", "update eth0 gateway faild.\n"},
        {{"-W", "00:0c:29:dd:ee:ff"}, "wifimac", "00:0c:29:dd:ee:ff", "update wifi0 mac faild.\n"},
        {{"--wifi0_ip", "10.0.0.2"}, "wifiip", "10.0.0.2", "update wifi0 ip address faild.\n"},
        {{"--wifi0_mask", "255.0.0.0"}, "wifinm", "255.0.0.0", "update wifi0 netmask faild.\n"},
        {{"--wifi0_gw", "10.0.0.1"}, "wifigw", "10.0.0.1", "update wifi0 gateway faild.\n"},
    };
    return cases;
}

}  // namespace

// Every option must leave both copies with a valid CRC and the camera's entries with its variable
// moved to the end, raise the flags from 7 and 6 to 9 and 8, print nothing and keep the bytes
// after each copy as SetUp wrote them.
TEST_F(Program, EveryOptionThatSetsAVariableStoresItInBothCopies)
{
    for (const auto& c : option_cases()) {
        // Names the option in each failure, since all cases share one test.
        SCOPED_TRACE(c.args[0]);
        // Laid out afresh so each option starts from the camera's environment and not from the
        // last option's save.
        lay_out(camera_env());
        RunResult r = update(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const Entries expected = with(camera_env(), c.key, c.value);
        for (int copy = 0; copy < 2; ++copy) {
            Copy on_flash = read_copy(copy);
            EXPECT_TRUE(on_flash.crc_ok);
            EXPECT_EQ(on_flash.entries, expected);
        }
        EXPECT_EQ(read_copy(0).flag, 9);
        EXPECT_EQ(read_copy(1).flag, 8);
        // The pattern SetUp wrote after env_copy_size in each device must survive the save.
        EXPECT_TRUE(second_halves_intact());
    }
}

TEST_F(Program, AFailedSaveGivesTheOptionsFailureTextAndKeepsTheOldEnvironment)
{
    for (const auto& c : option_cases()) {
        SCOPED_TRACE(c.args[0]);
        lay_out(camera_env());
        // The erase of both devices fails with EIO, so neither copy can be rewritten.
        set_faults("fail MEMERASE /dev/mtd1 1+ EIO\nfail MEMERASE /dev/mtd2 1+ EIO\n");
        RunResult r = update(c.args);
        // A failed option ends the run with status 255.
        EXPECT_EQ(r.status, 255);
        // The other copy's erase failed: the copy in use, perhaps the last valid one, is kept.
        EXPECT_EQ(r.err, std::string("MTD erase error on /dev/mtd2: Input/output error\n"
                                     "Error: can't write fw_env to flash\n") +
                             c.failure);
        // After the failure text, stdout starts with the usage text.
        EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u);
        // Faults are cleared before the reopen so the check reads flash as the next run would.
        set_faults("");
        // The store must still hand out the laid-out environment: the failed save changed nothing
        // a later run can see.
        EXPECT_EQ(reopen(), camera_env());
    }
}

// --show lists the records whose size is not zero, then the mtd table and every stored variable in
// stored order.
TEST_F(Program, ShowListsRecordsBySizeThenTheMtdTableAndEveryVariable)
{
    Entries env = camera_env();
    // ker2 has version 0 but a size, fs2 a version but size 0: the pair tells apart --show, which
    // keeps ker2 and drops fs2, from -v, which does the opposite.
    env.push_back("ker2=name:ker2\tver:0x00000000\tsize:1024\tdate:0x07e40102 ");
    env.push_back("fs2=name:fs2\tver:0x02000001\tsize:0\tdate:0x07e40102 ");
    lay_out(env);
    RunResult r = update({"--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected =
        "Quovera update version: 1.0.1 \n"
        "ker1:(current)\n"
        "\tversion = 1.7.0.73\n"
        "\tsize    = 0x00400000 (4096 K)\n"
        "\tdate    = 2021/3/15\n"
        "ker2:\n"
        "\tversion = 0.0.0.0\n"
        "\tsize    = 0x00000400 (1 K)\n"
        "\tdate    = 2020/1/2\n"
        "fs1:(current)\n"
        "\tversion = 1.7.0.73\n"
        "\tsize    = 0x00200000 (2048 K)\n"
        "\tdate    = 2021/3/15\n"
        "\nMore details:\n\n"
        "Mtd information: \n" +
        qvtest::read_file(dir / "proc/mtd");
    // Every variable follows the mtd table, one per line, in the order stored.
    for (const auto& e : env)
        expected += e + "\n";
    EXPECT_EQ(r.out, expected);
    // The mtd table comes from running "cat /proc/mtd"; the log records the command and its status
    // 0.
    EXPECT_EQ(shell_log(), "cat /proc/mtd\t0\n");
}

// -v lists the records whose version is not zero, with the size in K only, under a different
// version banner than --show.
TEST_F(Program, VersionListsRecordsByVersion)
{
    Entries env = camera_env();
    env.push_back("ker2=name:ker2\tver:0x00000000\tsize:1024\tdate:0x07e40102 ");
    env.push_back("fs2=name:fs2\tver:0x02000001\tsize:0\tdate:0x07e40102 ");
    lay_out(env);
    RunResult r = update({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Quovera update version: 0.1.0.1\n"
                     "ker1:(current)\n"
                     "\tversion = 1.7.0.73\n"
                     "\tsize    = 4096 K\n"
                     "\tdate    = 2021/3/15\n"
                     "fs1:(current)\n"
                     "\tversion = 1.7.0.73\n"
                     "\tsize    = 2048 K\n"
                     "\tdate    = 2021/3/15\n"
                     "fs2:\n"
                     "\tversion = 2.0.0.1\n"
                     "\tsize    = 0 K\n"
                     "\tdate    = 2020/1/2\n");
}

// The fs records are marked current when bootargs or bootcmd names them, both are marked nfs when
// bootargs holds root=/dev/nfs, and current wins over nfs, as fs2 shows in the third case; a ker
// record is marked current when bootcmd names it.
TEST_F(Program, PartitionHeaderMarksCurrentThenNfs)
{
    struct Case {
        const char* bootargs;
        const char* bootcmd;
        const char* headers;  // of fs1, fs2, ker1
    } cases[] = {
        {"ubi.mtd=fs1", "nand read ker1", "fs1:(current)\nfs2:\nker1:(current)\n"},
        {"root=/dev/nfs nfsroot=10.0.0.1:/srv", "bootm", "fs1:(nfs)\nfs2:(nfs)\nker1:\n"},
        {"root=/dev/nfs", "ubi fs2; ker1", "fs1:(nfs)\nfs2:(current)\nker1:(current)\n"},
        // The partition list names every partition: only the bank that boots is marked.
        {"ubi.mtd=fs2 mtdparts=hinand:1M(ker1),1M(ker2),2M(fs1),2M(fs2) rw", "nand read ker2",
         "fs1:\nfs2:(current)\nker1:\n"},
        {"mtdparts=hinand:1M(ker1),2M(fs1),2M(fs2) ubi.mtd=fs1", "nand read ker1", "fs1:(current)\nfs2:\nker1:(current)\n"},
        {"root=/dev/nfs mtdparts=hinand:1M(ker1),2M(fs1),2M(fs2)", "bootm", "fs1:(nfs)\nfs2:(nfs)\nker1:\n"},
        {"xmtdparts=fs2 ubi.mtd=fs1", "ker1", "fs1:(current)\nfs2:(current)\nker1:(current)\n"},
        {nullptr, nullptr, "fs1:\nfs2:\nker1:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bootargs ? c.bootargs : "none");
        Entries env;
        // The nullptr case stores neither text, so no record can be marked.
        if (c.bootargs)
            env = {std::string("bootargs=") + c.bootargs, std::string("bootcmd=") + c.bootcmd};
        // Version 0x1 is not zero, so -v lists all three records.
        for (const char* name : {"ker1", "fs1", "fs2"})
            env.push_back(std::string(name) + "=name:" + name + "\tver:0x1\tsize:1\tdate:0x1 ");
        lay_out(env);
        RunResult r = update({"-v"});
        std::string headers;
        // Keeps only the record headers: lines that start neither with a tab nor with the
        // "Quovera" banner.
        for (size_t pos = 0; pos < r.out.size();) {
            size_t nl = r.out.find('\n', pos);
            std::string line = r.out.substr(pos, nl - pos + 1);
            if (line[0] != '\t' && line.rfind("Quovera", 0) != 0)
                headers += line;
            pos = nl + 1;
        }
        // PartitionNames order: ker1 before fs1 and fs2.
        std::string expected = c.headers;
        // The cases list the headers as fs1, fs2, ker1; ker1's header is the last line, so moving
        // it to the front gives the printed order, e.g. "fs1:(nfs)\nfs2:(nfs)\nker1:\n" becomes
        // "ker1:\nfs1:(nfs)\nfs2:(nfs)\n".
        size_t ker = expected.find("ker1");
        expected = expected.substr(ker) + expected.substr(0, ker);
        EXPECT_EQ(headers, expected);
    }
}

// With both copies all 0xFF the CRC fails on each; the program warns, uses its built-in
// environment, lists no records (the default holds none) and prints its three variables after the
// mtd table.
TEST_F(Program, ShowOnTheDefaultEnvironment)
{
    for (int c = 0; c < 2; ++c) {
        std::string dev = read_dev(c);
        dev.replace(0, env_copy_size, std::string(env_copy_size, '\xFF'));
        qvtest::write_file(dev_path(c), dev);
    }
    RunResult r = update({"--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: Bad CRC, using default environment\n");
    EXPECT_EQ(r.out, "Quovera update version: 1.0.1 \n\nMore details:\n\nMtd information: \n" +
                         qvtest::read_file(dir / "proc/mtd") +
                         "bootcmd=bootp; setenv bootargs root=/dev/nfs "
                         "nfsroot=${serverip}:${rootpath} "
                         "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\n"
                         "bootdelay=5\nbaudrate=115200\n");
}

// With /dev/mtd2 gone the environment cannot be opened: --show prints its banner and table but no
// variables, and the -D given in the same run fails as well.
TEST_F(Program, ShowWithoutAnEnvironmentSaysSoAndListsNothing)
{
    std::remove(dev_path(1).c_str());
    const std::string before = read_dev(0);
    RunResult r = update({"--show", "-D", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Cannot access MTD device /dev/mtd2: No such file or directory\n"
                     "flprog_get_part_table faild!\n"
                     "hs_printenv faild!\n"
                     "Error: environment not available\n"
                     "update bootdelay faild.\n");
    // Stdout holds the banner and mtd table, then the usage text.
    EXPECT_EQ(r.out.rfind("Quovera update version: 1.0.1 \n\nMore details:\n\nMtd information: \n" +
                              qvtest::read_file(dir / "proc/mtd") + "Usage:\n",
                          0),
              0u);
    // The remaining device must be byte for byte as before: no half-save to the one copy left.
    EXPECT_EQ(read_dev(0), before);
}

// Each case lays out both banks' records, the two texts and x=1, runs -S and checks what is
// stored; every case announces the switch, reboots and exits 0, even those that store nothing.
TEST_F(Program, SwitchPointsTheBootTextsAtTheBankAndReboots)
{
    // The bootargs used when the current text boots over NFS; %d becomes the bank number.
    const std::string defaults =
        "mem=256M console=ttyAMA0,115200 ubi.mtd=fs%d root=ubi0:rootfs rw rootfstype=ubifs "
        "init=/linuxrc";
    // Replaces the first "%d", so defaults_for(2) yields "... ubi.mtd=fs2 ...".
    auto defaults_for = [&](int id) {
        std::string s = defaults;
        s.replace(s.find("%d"), 2, std::to_string(id));
        return s;
    };
    const std::string nfs = "root=/dev/nfs nfsroot=10.0.0.1:/srv ip=dhcp";
    struct Case {
        const char* id;
        std::string bootargs, bootcmd;
        // Kept empty for the cases that must store nothing: then copy 0 keeps flag 7 and the
        // entries laid out.
        std::string new_bootargs, new_bootcmd;  // empty: nothing stored
        std::string err;
    } cases[] = {
        {"2", "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs", "nand read 0x42000000 ker1; bootm",
         "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", "nand read 0x42000000 ker2; bootm", ""},
        {"1", "ubi.mtd=fs1", "ker1", "", "", ""},  // the bank in use: the same values, nothing to write
        {"1", nfs, "nand read ker2 ker2", defaults_for(1), "nand read ker1 ker2", ""},
        {"2", nfs, "ker1", defaults_for(2), "ker2", ""},
        {"1", "ubi.mtd=fs2", "bootm", "", "", "Can't find kernel partition!\n"},
        {"2", "ubi.mtd=fs1 " + std::string(600, 'x'), "ker1", "", "",
         "get_env_mtd_table faild!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.bootargs.substr(0, 40) + " / " + c.bootcmd);
        // x=1 follows the texts so that a save, which moves each defined variable to the end,
        // shows in the order.
        const Entries env = bank_records() + Entries{"bootargs=" + c.bootargs, "bootcmd=" + c.bootcmd, "x=1"};
        lay_out(env);
        // Removed so the log shows only this run's commands.
        std::remove((dir / "sim/shell.log").c_str());
        RunResult r = update({"-S", c.id});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, std::string("\tFilesys will switch to fs") + c.id + " after reboot!\n");
        EXPECT_EQ(shell_log(), "reboot\t0\n");
        Copy now = read_copy(0);
        EXPECT_TRUE(now.crc_ok);
        if (c.new_bootargs.empty()) {
            EXPECT_EQ(now.flag, 7);
            EXPECT_EQ(now.entries, env);
        } else {
            // Both texts reach flash in one save: the flag rises from 7 to 9 as for a single
            // option.
            EXPECT_EQ(now.flag, 9);  // both texts in one save
            // The other bank's release goes on trial, falling back to the texts before.
            const Entries expected = bank_records() +
                                     Entries{"x=1", "bootargs=" + c.new_bootargs, "bootcmd=" + c.new_bootcmd} +
                                     trial_entries(c.id == std::string("2") ? "2:1.7.0.80" : "1:1.7.0.73",
                                                   c.bootargs, c.bootcmd);
            EXPECT_EQ(now.entries, expected);
            EXPECT_EQ(read_copy(1).entries, now.entries);
        }
    }
}

// A text whose marker ends a full copy cannot take its digit: the switch stores nothing (in
// particular not the other text alone), announces nothing and does not reboot.
TEST_F(Program, SwitchRefusesABootTextWithNoRoomForItsDigit)
{
    // Each text ends in its marker, "=fs" or "ker", after 508 filler characters, so the bank digit
    // would have to go after that.
    struct Case {
        const char* what;
        std::string bootargs, bootcmd, err;
    } cases[] = {
        {"bootargs", std::string(508, 'a') + "=fs", "nand read ker1; bootm",
         "bootargs ends in \"=fs\" with no room for the bank digit!\n"},
        {"bootcmd", "ubi.mtd=fs1", std::string(508, 'c') + "ker",
         "bootcmd ends in \"ker\" with no room for the bank digit!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(bank_records() + Entries{"bootargs=" + c.bootargs, "bootcmd=" + c.bootcmd, "x=1"});
        std::remove((dir / "sim/shell.log").c_str());
        // Both devices are kept whole so that the check covers any write, including one of the
        // other text alone.
        const std::string before0 = read_dev(0), before1 = read_dev(1);
        RunResult r = update({"-S", "2"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err + "switch system faild.\n");
        EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u) << r.out;
        EXPECT_EQ(shell_log(), "");
        EXPECT_EQ(read_dev(0), before0);
        EXPECT_EQ(read_dev(1), before1);
    }
}

// On an environment with 10 bytes free, an option whose new text does not fit changes nothing:
// the -D that follows it in the same run must not store the environment without bootargs, and
// a switch whose texts cannot be defined is not announced and does not reboot.
TEST_F(Program, ATextThatDoesNotFitLeavesTheVariableForLaterSaves)
{
    // bootargs boots over NFS, so -S must replace it with the longer default text, which cannot
    // fit in 10 free bytes.
    const std::string nfs = "root=/dev/nfs ip=dhcp";
    Entries env = Entries{"bootargs=" + nfs, "bootcmd=nand read 0x42000000 ker1; bootm 0x42000000", "bootdelay=1"} +
                  bank_records();
    // An entry "fill=" plus n characters takes n + 6 bytes; with B bytes before it, n =
    // env_data_size - 10 - B - 6 leaves B + n + 6 = env_data_size - 10, which the ASSERT checks.
    env.push_back("fill=" + std::string(env_data_size - 10 - data_area(env).size() - 6, 'f'));
    ASSERT_EQ(data_area(env).size(), env_data_size - 10);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-S", "2", "-D", "5"}, "Error: environment overflow, \"bootargs\" not changed\nswitch system faild.\n"},
        {{"-C", nfs + std::string(20, 'x'), "-D", "5"},
         "Error: environment overflow, \"bootargs\" not changed\nupdate cmdline faild.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        lay_out(env);
        std::remove((dir / "sim/shell.log").c_str());
        RunResult r = update(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Filesys will switch"), std::string::npos) << r.out;
        EXPECT_EQ(shell_log(), "");
        // bootargs stays first and unchanged, while the -D after the failed option is still saved:
        // bootdelay leaves third place and comes back last as 5.
        Entries expected = env;
        expected.erase(expected.begin() + 2);
        expected.push_back("bootdelay=5");
        EXPECT_EQ(reopen(), expected);
    }
}

TEST_F(Program, SwitchRefusesAnUnknownBankAndReportsAFailedReboot)
{
    // Only 1 and 2 are banks; each refusal exits 255, writes neither device and runs no shell
    // command.
    for (const char* id : {"3", "0", "x"}) {
        SCOPED_TRACE(id);
        lay_out(camera_env());
        std::remove((dir / "sim/shell.log").c_str());
        const std::string before0 = read_dev(0), before1 = read_dev(1);
        RunResult r = update({"-S", id});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Unknown fs index, please choose 1 or 2\nswitch system faild.\n");
        EXPECT_EQ(shell_log(), "");
        EXPECT_EQ(read_dev(0), before0);
        EXPECT_EQ(read_dev(1), before1);
    }

    // Both banks installed so the switch gets as far as the reboot, which the fault then makes
    // fail.
    lay_out(two_banks());
    set_faults("shell reboot 1\n");
    RunResult r = update({"-S", "2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "switch system faild.\n");
    // The switch was announced before the reboot failed; the usage text follows.
    EXPECT_EQ(r.out.rfind("\tFilesys will switch to fs2 after reboot!\nUsage:\n", 0), 0u);
}

// Power fails at every flash mutation of one save in turn: the next run finds the complete
// old or the complete new environment, never the default one and never a mix.
TEST_F(Program, PowerCutAtAnyPointOfASaveLeavesTheOldOrTheNewEnvironment)
{
    // The new environment differs only in bootdelay, so a single save is cut.
    const Entries old_env = camera_env();
    const Entries new_env = with(old_env, "bootdelay", "7");
    lay_out(old_env);
    const std::string dev0 = read_dev(0), dev1 = read_dev(1);

    int cuts = 0, gave_old = 0, gave_new = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        // Both devices are restored before each run so every cut starts from the same flash.
        qvtest::write_file(dev_path(0), dev0);
        qvtest::write_file(dev_path(1), dev1);
        set_faults("powercut " + std::to_string(n) + "\n");
        RunResult r = update({"-D", "7"});
        set_faults("");
        // Stderr of the reopen is captured: after a cut it must print nothing, so no copy is found
        // damaged.
        testing::internal::CaptureStderr();
        const Entries found = reopen();
        const std::string err = testing::internal::GetCapturedStderr();
        // Any status but 137 means the nth mutation was never reached: the save ran through and
        // must have stored the new list.
        if (r.status != 137) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(found, new_env);
            break;
        }
        ++cuts;
        EXPECT_EQ(err, "");
        if (found == old_env)
            ++gave_old;
        else if (found == new_env)
            ++gave_new;
        else
            ADD_FAILURE() << "neither old nor new: " << testing::PrintToString(found);
        // Stops the loop should the runs never get past the cut.
        ASSERT_LT(n, 10000) << "the save never completed";
    }
    // Both copies, each with the 2 blocks it fills erased and the one page its list takes
    // programmed: the rest of the copy stays erased, the unit's other half is not touched.
    EXPECT_EQ(cuts, 2 * (2 + 1));
    // Both outcomes must occur: early cuts keep the old list, late cuts already show the new one.
    EXPECT_GT(gave_old, 0);
    EXPECT_GT(gave_new, 0);
}

// A definition of the value a variable holds writes nothing while both copies hold the
// environment in use; a copy that differs, or is damaged, is written all the same.
TEST_F(Program, DefiningTheValueHeldWritesNothingUnlessACopyDiffers)
{
    // Counts flash writes from camsim's stats, so an unchanged count proves nothing was written.
    auto writes = [&] { return qvtest::flash_writes(qvtest::run(bin("camsim"), {"stats", root}).out); };
    const std::string before = writes(), dev0 = read_dev(0), dev1 = read_dev(1);
    // Both values are already held: bootdelay=1 and the camera's MAC.
    RunResult r = update({"-D", "1", "-E", "00:11:22:33:44:55"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(read_dev(0), dev0);
    EXPECT_EQ(read_dev(1), dev1);

    struct Case {
        const char* what;
        std::string copy1;
        bool good_crc;
    } cases[] = {
        {"copy 1 holds another value", data_area(with(camera_env(), "bootdelay", "9")), true},
        {"copy 1 is damaged", data_area(camera_env()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(camera_env());
        // Copy 1 keeps flag 6 but holds other data, or the same data under a bad CRC.
        write_copy(1, 6, c.copy1, c.good_crc);
        r = update({"-D", "1"});
        EXPECT_EQ(r.status, 0);
        // The save still moves bootdelay to the end, so both copies are rewritten even though the
        // value did not change.
        const Entries expected = with(camera_env(), "bootdelay", "1");
        EXPECT_EQ(read_copy(0).entries, expected);
        EXPECT_TRUE(read_copy(1).crc_ok);
        EXPECT_EQ(read_copy(1).entries, expected);
    }
}

// A definition that changed memory but reached only one copy, or none, is saved by the next
// definition of the same value: memory differs from flash until a save reached both copies.
TEST_F(Program, AFailedSaveIsMadeGoodByTheSameDefinitionAgain)
{
    struct Case {
        const char* what;
        const char* faults;
        int first;
    } cases[] = {
        {"no copy written", "fail open /dev/mtd2 1+ EIO\nfail open /dev/mtd1 2+ EIO\n", ENV_NOT_SAVED},
        {"the copy in use only", "fail MEMGETBADBLOCK /dev/mtd2 1+ EIO\n", ENV_SAVED_IN_USE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out(camera_env());
        // Opened before the faults are set, so the environment is read from sound flash and only
        // the save is disturbed.
        ASSERT_EQ(env_store_open(), 0);
        set_faults(c.faults);
        testing::internal::CaptureStderr();
        EXPECT_EQ(env_store_set("bootdelay", "7"), c.first);
        // The store's error lines are discarded; only the return value is checked.
        testing::internal::GetCapturedStderr();
        // Copy 1 is /dev/mtd2, faulted in both cases, so it still holds the old list.
        EXPECT_EQ(read_copy(1).entries, camera_env());
        set_faults("");
        // The same definition, with no change in memory, must now save to both copies.
        EXPECT_EQ(env_store_set("bootdelay", "7"), ENV_SAVED);
        const Entries expected = with(camera_env(), "bootdelay", "7");
        EXPECT_EQ(read_copy(0).entries, expected);
        EXPECT_EQ(read_copy(1).entries, expected);
        // Released so the next case opens the store afresh.
        env_store_release();
    }
}

TEST_F(Program, SwitchPausesThreeSecondsOnTheCameraClockBeforeTheReboot)
{
    lay_out(two_banks());
    // switch_system is called in this process, so the store must be open here.
    ASSERT_EQ(env_store_open(), 0);
    const time_t start = pf_time();
    testing::internal::CaptureStdout();
    EXPECT_EQ(switch_system(2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\tFilesys will switch to fs2 after reboot!\n");
    // The pause is measured on pf_time, the camera clock, and must be exactly 3 seconds.
    EXPECT_EQ(pf_time() - start, 3);
    EXPECT_EQ(shell_log(), "reboot\t0\n");

    // An unknown bank neither waits nor reboots.
    EXPECT_EQ(switch_system(7), -1);
    // The refused bank leaves the clock and the shell log as they were.
    EXPECT_EQ(pf_time() - start, 3);
    EXPECT_EQ(shell_log(), "reboot\t0\n");
}

// A factory camera has nothing in bank 2: a switch to it would start an empty bank. It is
// refused with nothing written and no reboot; once bank 2 holds firmware the switch goes through.
TEST_F(Program, TheBootLoaderStartsTheBankThatTheSwitchChoseAndNeverAnEmptyOne)
{
    // A separate, freshly made camera, so no test layout has recorded bank 2.
    qvtest::TempDir factory;
    const std::string cam = factory.path();
    ASSERT_EQ(camsim_init(cam, true), 0);
    auto writes = [&] { return qvtest::flash_writes(qvtest::run(bin("camsim"), {"stats", cam}).out); };
    const std::string before = writes();
    RunResult r = qvtest::run(bin("update-sim"), {"-S", "2"}, cam);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: bank 2 is not installed (no ker2 or fs2 recorded), not switched\nswitch system faild.\n");
    EXPECT_EQ(r.out.find("Filesys will switch"), std::string::npos) << r.out;
    EXPECT_FALSE(qvtest::file_exists(cam + "/sim/shell.log"));
    EXPECT_EQ(writes(), before);
    // camsim boot reports which bank the boot loader starts: still bank 1.
    RunResult boot = qvtest::run(bin("camsim"), {"boot", cam});
    EXPECT_EQ(boot.status, 0);
    EXPECT_NE(boot.out.find("bank 1"), std::string::npos) << boot.out;

    qvtest::install_second_bank(cam);
    // Switches to 2 and then back to 1, so the second switch moves off the bank the first chose.
    for (const char* id : {"2", "1"}) {
        SCOPED_TRACE(id);
        r = qvtest::run(bin("update-sim"), {"-S", id}, cam);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        boot = qvtest::run(bin("camsim"), {"boot", cam});
        EXPECT_EQ(boot.status, 0);
        EXPECT_NE(boot.out.find(std::string("kernel ker") + id), std::string::npos) << boot.out;
        EXPECT_NE(boot.out.find(std::string("rootfs fs") + id), std::string::npos) << boot.out;
        EXPECT_NE(boot.out.find(std::string("bank ") + id), std::string::npos) << boot.out;
    }
}

namespace {

// The bank 1 and bank 2 texts differ only in the digit after fs and ker.
const std::string args1 = "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs";
const std::string cmd1 = "nand read 0x42000000 ker1; bootm";
const std::string args2 = "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs";
const std::string cmd2 = "nand read 0x42000000 ker2; bootm";

// Both banks installed, the texts switched to bank 2 and its release on trial.
Entries on_trial() { return bank_records() + Entries{"bootargs=" + args2, "bootcmd=" + cmd2} + trial_entries("2:1.7.0.80", args1, cmd1); }

// What the boot loader's fallback leaves: the old texts back, the trial ended as failed, the
// rest of it kept for the acknowledgement.
Entries fallen_back()
{
    // The texts are back on bank 1 while the trial's other entries stay; find must meet
    // upgrade_available=1, which this code expects trial_entries to hold.
    Entries e = bank_records() + Entries{"bootargs=" + args1, "bootcmd=" + cmd1} + trial_entries("2:1.7.0.80", args1, cmd1);
    e.erase(std::find(e.begin(), e.end(), "upgrade_available=1"));
    // trial_result comes last, where a save puts a new variable.
    return e + Entries{"trial_result=failed 2:1.7.0.80"};
}

// Removes every entry, not only the first, whose text starts with each name; the others keep their
// order.
Entries without(Entries e, const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        e.erase(std::remove_if(e.begin(), e.end(), [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; }),
                e.end());
    return e;
}

// The variables a trial adds; a confirmed trial drops all of them.
const std::vector<std::string> trial_texts{"upgrade_available", "bootcount", "fallback_bootargs", "fallback_bootcmd",
                                           "trial_release", "altbootcmd"};

}  // namespace

// --confirm on the bank on trial ends the trial and raises the camera's counter (never lowers
// it); before the reboot into the bank it confirms nothing; after a fallback it marks the failed
// bank not installed. Nothing pending, or a refusal, writes nothing.
TEST_F(Program, ConfirmEndsATrialOrSettlesAFallback)
{
    const std::string empty_ker2 = "ker2=name:ker2\tver:0x00000000\tsize:0\tdate:0x00000000 ";
    const std::string empty_fs2 = "fs2=name:fs2\tver:0x00000000\tsize:0\tdate:0x00000000 ";
    // A counter above the camera's is written as security_counter and so moves after trial_result;
    // one below it, or a camera counter that is no number, stays in place; a trial not yet
    // running, or a fallback whose failed bank runs, exits 229 with nothing written.
    struct Case {
        const char* name;
        Entries env;
        std::string cmdline;
        std::string out, err;
        int status;
        Entries after;  // empty: nothing written
    } cases[] = {
        {"the release on trial runs", on_trial() + Entries{"bank2_security_counter=9", "bank2_counter_release=2:1.7.0.80", "security_counter=3"}, args2,
         "Release 1.7.0.80 in bank 2 confirmed\n", "", 0,
         without(on_trial(), trial_texts) +
             Entries{"bank2_security_counter=9", "bank2_counter_release=2:1.7.0.80", "trial_result=confirmed 2:1.7.0.80", "security_counter=9"}},
        {"its counter is below the camera's", on_trial() + Entries{"bank2_security_counter=2", "bank2_counter_release=2:1.7.0.80", "security_counter=3"},
         args2, "Release 1.7.0.80 in bank 2 confirmed\n", "", 0,
         without(on_trial(), trial_texts) +
             Entries{"bank2_security_counter=2", "bank2_counter_release=2:1.7.0.80", "security_counter=3", "trial_result=confirmed 2:1.7.0.80"}},
        {"the camera's counter is no number", on_trial() + Entries{"bank2_security_counter=9", "bank2_counter_release=2:1.7.0.80", "security_counter=x"},
         args2, "Release 1.7.0.80 in bank 2 confirmed\n", "", 0,
         without(on_trial(), trial_texts) +
             Entries{"bank2_security_counter=9", "bank2_counter_release=2:1.7.0.80", "security_counter=x", "trial_result=confirmed 2:1.7.0.80"}},
        {"not rebooted into it yet", on_trial(), args1, "",
         "Error: release 1.7.0.80 of bank 2 is on trial but does not run: nothing confirmed\n", 229, {}},
        {"fallen back", fallen_back() + Entries{"bank2_security_counter=9", "bank2_counter_release=2:1.7.0.80"}, args1,
         "Release 1.7.0.80 in bank 2 did not start, bank 1 runs: bank 2 marked not installed\n", "", 0,
         Entries{bank_records()[0], bank_records()[1], "bootargs=" + args1, "bootcmd=" + cmd1, "bootlimit=3",
                 "trial_result=failed 2:1.7.0.80", empty_ker2, empty_fs2}},
        {"fallen back but the failed bank runs", fallen_back(), args2, "",
         "Error: release 1.7.0.80 of bank 2 fell back but bank 2 runs: nothing changed\n", 229, {}},
        {"nothing pending", two_banks(), args1, "No release on trial, nothing to confirm\n", "", 0, {}},
        {"a trial already confirmed", without(on_trial(), trial_texts) + Entries{"trial_result=confirmed 2:1.7.0.80"},
         args2, "No release on trial, nothing to confirm\n", "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(c.env);
        // /proc/cmdline tells which bank runs: args1 names fs1, args2 fs2.
        qvtest::write_file(dir / "proc/cmdline", c.cmdline + "\n");
        const RunResult r = update({"--confirm"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        const Copy now = read_copy(0);
        // Flag 7 means nothing was written; 9 means one save.
        EXPECT_EQ(now.flag, c.after.empty() ? 7 : 9);
        EXPECT_EQ(now.entries, c.after.empty() ? c.env : c.after);
        EXPECT_EQ(read_copy(1).entries, now.entries);
    }
}

// While a release is on trial, -S goes only back, and ends the trial as the boot loader's
// fallback would; no switch starts a release whose counter is below the camera's.
TEST_F(Program, SwitchDuringATrialGoesOnlyBackAndNeverBelowTheCounter)
{
    const std::string usage_tail = "switch system faild.\n";
    struct Case {
        const char* name;
        // Going back ends the trial with bootcount=0 and a failed result; a counter below the
        // camera's, a missing one (read as 0) or a camera counter that is no number is refused.
        Entries env;
        const char* id;
        std::string err;
        Entries after;  // empty: nothing written, no reboot
    } cases[] = {
        {"back from the trial", on_trial(), "1", "",
         without(on_trial(), {"upgrade_available", "bootcount", "bootargs", "bootcmd"}) +
             Entries{"bootargs=" + args1, "bootcmd=" + cmd1, "bootcount=0", "trial_result=failed 2:1.7.0.80"}},
        {"to the bank on trial", on_trial(), "2",
         "Error: a release is on trial in bank 2: only bank 1, the way back, may be switched to\n" + usage_tail, {}},
        {"a release below the camera's counter", two_banks() + Entries{"bank2_security_counter=1", "security_counter=2"},
         "2", "Error: bank 2 holds security counter 1, below the camera's 2: not switched\n" + usage_tail, {}},
        {"a release with no counter recorded", two_banks() + Entries{"security_counter=2"}, "2",
         "Error: bank 2 holds security counter 0, below the camera's 2: not switched\n" + usage_tail, {}},
        {"the camera's counter is no number", two_banks() + Entries{"security_counter=2x"}, "2",
         "Error: security_counter in the environment is not a number: not switched\n" + usage_tail, {}},
        {"a release at the camera's counter", two_banks() + Entries{"bank2_security_counter=2", "security_counter=2"},
         "2", "",
         without(two_banks(), {"bootargs", "bootcmd"}) + Entries{"bank2_security_counter=2", "security_counter=2"} +
             Entries{"bootargs=mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc",
                     "bootcmd=nand read 0x42000000 ker2; bootm 0x42000000"} +
             trial_entries("2:1.7.0.80", camera_env()[0].substr(9), camera_env()[1].substr(8))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(c.env);
        std::remove((dir / "sim/shell.log").c_str());
        const RunResult r = update({"-S", c.id});
        EXPECT_EQ(r.err, c.err);
        // A refusal exits 255 and writes nothing; any switch that stores reboots and exits 0.
        EXPECT_EQ(r.status, c.after.empty() ? 255 : 0);
        EXPECT_EQ(shell_log(), c.after.empty() ? "" : "reboot\t0\n");
        const Copy now = read_copy(0);
        EXPECT_EQ(now.entries, c.after.empty() ? c.env : c.after);
        EXPECT_EQ(read_copy(1).entries, now.entries);
    }
}
