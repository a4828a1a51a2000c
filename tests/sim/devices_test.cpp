// The shell, the EEPROM bus, the MDIO registers, the watchdog device and the virtual clock.
#include "tests/sim/sim_fixture.h"

#include <linux/watchdog.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

using namespace simtest;
using qvtest::write_file;

// Each command runs through pf_system with descriptor 1 sent to a file. The test checks its exit
// status and output, then builds the line sim/shell.log must hold for it: the command without
// trailing spaces or newlines, a tab, then the status. killall gives 1 here because no pid file
// names a live process yet. flash_erase gives 1 for mtd2, whose file is missing, and for mtd9,
// which is not listed. An unknown command gives 127.
TEST_F(SimTest, ShellCommandsActOnTheRootAndAreLogged)
{
    write_file(dir / "tmp/x", "x");
    write_file(dir / "tmp/y", "y");
    struct Case {
        const char* command;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {"cat /proc/mtd | grep nor0 \n", 0, "mtd1: 00010000 00001000 \"nor0\"\n"},
        {"cat /proc/mtd | grep absent", 0, ""},
        {"cat /proc/mtd ", 0, nullptr},  // the whole file
        {"echo 3 > /proc/sys/vm/drop_caches", 0, ""},
        {"sync", 0, ""},
        {"rm -f /tmp/x", 0, ""},
        {"chmod 777 /tmp/y", 0, ""},
        {"reboot", 0, ""},
        {"reboot &", 0, ""},
        {"killall -USR1 qvserver", 1, ""},
        {"/usr/sbin/flash_erase /dev/mtd2 0 0", 1, ""},
        {"/usr/sbin/flash_erase /dev/mtd9 0 0", 1, ""},
        {"ls /", 127, ""},
    };
    std::string expected_log;
    for (const auto& c : cases) {
        int wait_status = -1;
        // The output is caught at the descriptor, so text a command writes directly is seen, not
        // only what goes through this program's stdio.
        std::string out = fd1_output(dir / "fd1", [&] { wait_status = pf_system(c.command); });
        ASSERT_TRUE(WIFEXITED(wait_status)) << c.command;
        EXPECT_EQ(WEXITSTATUS(wait_status), c.status) << c.command;
        // A null output stands for the whole proc/mtd exactly as SetUp wrote it.
        EXPECT_EQ(out, c.output ? c.output : file("proc/mtd")) << c.command;
        std::string trimmed = c.command;
        // For example, "cat /proc/mtd | grep nor0 \n" is logged as "cat /proc/mtd | grep nor0". An
        // all-blank command would give npos + 1 == 0 and be erased whole.
        trimmed.erase(trimmed.find_last_not_of(" \n") + 1);
        expected_log += trimmed + "\t" + std::to_string(c.status) + "\n";
    }
    EXPECT_EQ(file("sim/shell.log"), expected_log);
    EXPECT_FALSE(qvtest::file_exists(dir / "tmp/x"));
    struct stat st {};
    ASSERT_EQ(stat((dir / "tmp/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    // qvserver is alive when its pid file names a process folder.
    write_file(dir / "tmp/qvserver", "4242\n");
    // The pid 4242 from tmp/qvserver must have a folder under proc before the same killall
    // succeeds.
    ASSERT_EQ(mkdir((dir / "proc/4242").c_str(), 0755), 0);
    EXPECT_EQ(pf_system("killall -USR1 qvserver"), 0);
}

// The command's line lands before "mine ". The printf text waits in the stdio buffer until
// fd_output flushes after the call, while the command writes to the descriptor at once.
TEST_F(SimTest, CommandOutputBypassesTheProgramsOwnBuffer)
{
    std::string out = fd1_output(dir / "fd1", [] {
        printf("mine ");  // still in our stdio buffer when the command writes
        pf_system("cat /proc/mtd | grep nand0");
    });
    EXPECT_EQ(out, "mtd0: 00040000 00010000 \"nand0\"\nmine ");
}

// `update ARGS` starts the real update-sim beside the running program on the same camera: its
// output and status are those of a run of its own, only its name is the shell's "update".
TEST_F(SimTest, UpdateRunsUpdateSimOnTheSameCamera)
{
    const std::string cam = dir / "cam";
    // The child is pointed at a fresh camera under dir, and sim_reset makes this process read the
    // same root.
    ASSERT_EQ(camsim_init(cam, true), 0);
    setenv("CAMSIM_ROOT", cam.c_str(), 1);
    sim_reset();
    const std::string program = qvtest::bin("update-sim");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool popen;
    };
    const Case cases[] = {
        {"status", {"--status"}, false},
        {"status through popen", {"--status"}, true},
        {"an unknown option", {"--bogus", "x"}, false},
    };
    std::string expected_log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A run of update-sim by itself gives the reference status, stdout and stderr for each
        // case.
        qvtest::RunResult direct = qvtest::run(program, c.args, cam);
        std::string command = "update";
        for (const auto& a : c.args)
            command += " " + a;
        int status = -1;
        std::string piped;
        std::string err;
        // Both descriptors are captured. With popen the output must arrive through the pipe and
        // stdout must stay empty; without it, the reverse.
        std::string out = fd1_output(dir / "fd1", [&] {
            err = fd_output(2, dir / "fd2", [&] {
                if (!c.popen) {
                    status = pf_system(command.c_str());
                    return;
                }
                FILE* p = pf_popen(command.c_str(), "r");
                ASSERT_NE(p, nullptr);
                char buf[256];
                for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
                    piped.append(buf, n);
                status = pf_pclose(p);
            });
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), direct.status);
        EXPECT_EQ(c.popen ? piped : out, direct.out);
        EXPECT_EQ(c.popen ? out : piped, "");
        // The reference stderr names the program by its path, where the shell run calls itself
        // "update", so every occurrence is renamed before comparing.
        for (size_t at; (at = direct.err.find(program)) != std::string::npos;)
            direct.err.replace(at, program.size(), "update");
        EXPECT_EQ(err, direct.err);
        expected_log += command + "\t" + std::to_string(direct.status) + "\n";
    }
    EXPECT_EQ(file("cam/sim/shell.log"), expected_log);
    EXPECT_NE(expected_log.find("update --bogus x\t255\n"), std::string::npos);  // the failing case failed

    // It writes past our own stdio buffer, as a child does; a shell line stops it from running.
    std::string version = qvtest::run(program, {"--version"}, cam).out;
    std::string out = fd1_output(dir / "fd1", [] {
        printf("mine ");
        EXPECT_EQ(pf_system("update --version"), 0);
    });
    EXPECT_EQ(out, version + "mine ");
    // A shell line in sim/faults gives "update --version" exit status 4 without running it. 4 << 8
    // is the wait status that WEXITSTATUS reads back as 4, and the empty output shows nothing ran.
    qvtest::write_file(cam + "/sim/faults", "shell update --version 4\n");
    sim_reset();
    out = fd1_output(dir / "fd1", [] { EXPECT_EQ(pf_system("update --version"), 4 << 8); });
    EXPECT_EQ(out, "");
}

TEST_F(SimTest, PopenGivesTheOutputAndPcloseTheWaitStatus)
{
    // The trailing space and newline are accepted here as they are by pf_system.
    FILE* p = pf_popen("cat /proc/mtd | grep nand0 \n", "r");
    ASSERT_NE(p, nullptr);
    char line[128];
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "mtd0: 00040000 00010000 \"nand0\"\n");
    EXPECT_EQ(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(pf_pclose(p), 0);

    // The last word of a shell line is the exit status; the words before it match the start of the
    // command. "cat /proc/mtd | grep" matches the nand0 grep, which then prints nothing and exits
    // 3.
    sim_file("faults", "shell cat /proc/mtd | grep 3\n");
    p = pf_popen("cat /proc/mtd | grep nand0", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fgets(line, sizeof line, p), nullptr);
    int st = pf_pclose(p);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
}

TEST_F(SimTest, FlashEraseErasesTheGoodBlocksAndShellLinesOverrideIt)
{
    // Zeros make any erase visible, since an erased block reads as 0xFF.
    std::string zeros(nand_size, '\0');
    write_file(dir / "dev/mtd0", zeros);
    sim_file("faults", "shell /usr/sbin/flash_erase /dev/mtd0 5\n");
    EXPECT_EQ(pf_system("/usr/sbin/flash_erase /dev/mtd0 0 0"), 5 << 8);
    // While the shell line is in force the erase does not run, so the device keeps its zeros.
    EXPECT_EQ(flash(0), zeros);

    sim_file("faults", "");
    EXPECT_EQ(pf_system("/usr/sbin/flash_erase /dev/mtd0 0 0"), 0);
    std::string now = flash(0);
    std::string erased_block(nand_block, '\xFF');
    EXPECT_EQ(now.substr(0, 2 * nand_block), erased_block + erased_block);
    EXPECT_EQ(now.substr(2 * nand_block, nand_block), std::string(nand_block, '\0'));  // bad: skipped
    EXPECT_EQ(now.substr(3 * nand_block), erased_block);
    EXPECT_EQ(file("sim/shell.log"), "/usr/sbin/flash_erase /dev/mtd0 0 0\t5\n/usr/sbin/flash_erase /dev/mtd0 0 0\t0\n");
    // Device 0 has four blocks with block 2 bad, so the real erase counts 3.
    EXPECT_EQ(stats("nand0")["erased"], 3);
}

TEST_F(SimTest, EepromRegistersAnswerOneByteReads)
{
    // The backing file's bytes are the registers: register 0 is 'Q', 1 is 'V', 2 is 'Z'.
    write_file(dir / "dev/i2c-3", "QVZ");
    int fd = pf_open("/dev/i2c-3", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pf_ioctl_arg(fd, 0x0703, 0xA0), 0);
    EXPECT_EQ(pf_ioctl_arg(fd, 0x0709, 0), 0);
    EXPECT_EQ(pf_ioctl_arg(fd, 0x070A, 0), 0);
    const struct {
        uint8_t reg;
        ssize_t result;
        char value;
    } reads[] = {{0, 1, 'Q'}, {2, 1, 'Z'}, {1, 1, 'V'}, {3, -1, 0}, {200, -1, 0}};
    for (const auto& r : reads) {
        // The byte passed in names the register to read, and a successful read replaces it with
        // the value. Registers 3 and 200 lie past the three bytes and fail with EIO.
        char b = static_cast<char>(r.reg);
        errno = 0;
        EXPECT_EQ(pf_read(fd, &b, 1), r.result) << int(r.reg);
        if (r.result == 1) {
            EXPECT_EQ(b, r.value);
        } else {
            EXPECT_EQ(errno, EIO);
        }
    }
    pf_close(fd);
    // With the backing file gone, the device no longer opens and errno is ENOENT.
    unlink((dir / "dev/i2c-3").c_str());
    EXPECT_EQ(pf_open("/dev/i2c-3", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimTest, EepromWithAnAddressAnswersOnlyThere)
{
    write_file(dir / "dev/i2c-5", "QVZ");
    // Address 0x51 in the 8-bit form is 0x51 << 1 == 0xA2. So only the 0xA2 case answers; no
    // slave, 0xA0 and the raw 0x51 all fail.
    sim_file("i2c-5.address", "0x51\n");
    const struct {
        long slave;  // the 8-bit form the SoC's driver takes; -1: none set
        bool answers;
    } cases[] = {{-1, false}, {0xA0, false}, {0x51, false}, {0xA2, true}};
    for (const auto& c : cases) {
        int fd = pf_open("/dev/i2c-5", O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.slave >= 0) {
            EXPECT_EQ(pf_ioctl_arg(fd, 0x0703, static_cast<unsigned long>(c.slave)), 0);
        }
        // A failed read must leave the buffer untouched, which is why it starts as 1 rather than a
        // register's value.
        char b = 1;
        errno = 0;
        EXPECT_EQ(pf_read(fd, &b, 1), c.answers ? 1 : -1) << c.slave;
        EXPECT_EQ(b, c.answers ? 'V' : 1) << c.slave;
        // The first byte is the register and the second the value. Only the answering case stores
        // it, so the file ends as "QVX".
        const char store[2] = {2, 'X'};
        EXPECT_EQ(pf_write(fd, store, 2), c.answers ? 2 : -1) << c.slave;
        if (!c.answers) {
            EXPECT_EQ(errno, ENXIO) << c.slave;
        }
        pf_close(fd);
    }
    EXPECT_EQ(file("dev/i2c-5"), "QVX");
}

TEST_F(SimTest, MdioControllerFollowsTheWordInSimMdio)
{
    constexpr uint32_t busy = 1u << 20;
    // The command word carries the busy bit (bit 20), PHY 4 from bit 8 and register 2 in the low
    // bits.
    constexpr uint32_t read_phy4_reg2 = 0x120000 | (4 << 8) | 2;
    write_file(dir / "dev/mem", "");
    struct Case {
        const char* word;  // nullptr: no sim/mdio
        bool maps;
        bool stays_busy;
        uint32_t status;
        uint32_t value;
        // Only the last case moves the window, to the base its word names.
        off_t at = 0x10050000;  // where the window is mapped
    };
    const Case cases[] = {
        {"0x001c\n", true, false, 0, 0x001c}, {"0x0022", true, false, 0, 0x0022}, {"busy", true, true, 0, 0},
        {"nodata", true, false, 1, 0},        {"nomap", false, false, 0, 0},      {nullptr, false, false, 0, 0},
        // The PHY at the address read, and at another: nothing drives the bus, it reads all ones.
        {"0x001c phy=4", true, false, 0, 0x001c}, {"0x001c phy=1", true, false, 0, 0xFFFF},
        {"0x001c base=0x20060000 phy=4", true, false, 0, 0x001c, 0x20060000},
    };
    for (const auto& c : cases) {
        std::string what = c.word ? c.word : "(missing)";
        // sim_file writes the word and starts a new run. Without a word, the file is removed and
        // sim_reset starts the run that sees it missing.
        if (c.word) {
            sim_file("mdio", c.word);
        } else {
            unlink((dir / "sim/mdio").c_str());
            sim_reset();
        }
        int fd = pf_open("/dev/mem", O_RDWR | O_SYNC);
        ASSERT_GE(fd, 0);
        // The "nomap" word and a missing sim/mdio both refuse the mapping with EPERM.
        void* base = pf_mmio_map(fd, 1024, c.at);
        EXPECT_EQ(base != nullptr, c.maps) << what;
        if (!base) {
            EXPECT_EQ(errno, EPERM) << what;
            pf_close(fd);
            continue;
        }
        // Busy is checked before and after a command. Only "busy" keeps the bit set, and then
        // status and data are not read.
        EXPECT_EQ((pf_mmio_read32(base, 0x3C0) & busy) != 0, c.stays_busy) << what;
        pf_mmio_write32(base, 0x3C0, 0);
        pf_mmio_write32(base, 0x3C0, read_phy4_reg2);
        EXPECT_EQ((pf_mmio_read32(base, 0x3C0) & busy) != 0, c.stays_busy) << what;
        if (!c.stays_busy) {
            // Bit 0 of the word at 0x3D0 is 1 only for "nodata"; the read value sits in the upper
            // 16 bits of the word at 0x3C4.
            EXPECT_EQ(pf_mmio_read32(base, 0x3D0) & 1, c.status) << what;
            EXPECT_EQ(pf_mmio_read32(base, 0x3C4) >> 16, c.value) << what;
        }
        EXPECT_EQ(pf_mmio_unmap(base, 1024), 0);
        pf_close(fd);
    }
}

TEST_F(SimTest, WatchdogCallsAreLoggedWithVirtualTime)
{
    write_file(dir / "dev/watchdog", "");
    // The second KEEPALIVE call on /dev/watchdog fails with EIO, as the log's fifth line shows.
    sim_file("faults", "fail KEEPALIVE /dev/watchdog 2 EIO\n");
    int fd = pf_open("/dev/watchdog", O_RDWR);
    ASSERT_GT(fd, 0);
    int timeout = 45;
    EXPECT_EQ(pf_ioctl(fd, WDIOC_SETTIMEOUT, &timeout), 0);
    timeout = 0;
    EXPECT_EQ(pf_ioctl(fd, WDIOC_GETTIMEOUT, &timeout), 0);
    EXPECT_EQ(timeout, 45);
    // Each 5 s virtual sleep moves the log's first column, in milliseconds: 5000, then 10000, then
    // 10250 after the last 250 ms.
    for (int i = 0; i < 2; ++i) {
        pf_usleep(5000000);
        pf_ioctl_arg(fd, WDIOC_KEEPALIVE, 0);
    }
    pf_usleep(250000);
    EXPECT_EQ(pf_close(fd), 0);
    EXPECT_EQ(file("sim/watchdog.log"),
              "0 open 0\n"
              "0 SETTIMEOUT 45 0\n"
              "0 GETTIMEOUT 45\n"
              "5000 KEEPALIVE 0\n"
              "10000 KEEPALIVE -1 EIO\n"
              "10250 close 0\n");

    // No sim_reset runs between, so the clock stays at 10250 and the failed open is logged at that
    // time.
    unlink((dir / "dev/watchdog").c_str());
    unlink((dir / "sim/watchdog.log").c_str());
    EXPECT_EQ(pf_open("/dev/watchdog", O_RDWR), -1);
    EXPECT_EQ(file("sim/watchdog.log"), "10250 open -1 ENOENT\n");
}

namespace {
// The handler reads the virtual clock, so each entry holds the millisecond the simulation
// delivered the signal at, not wall time.
std::vector<std::pair<int, long>> g_raised;  // signal, virtual ms when it arrived
void record(int sig)
{
    timespec ts {};
    pf_clock_gettime(&ts);
    g_raised.emplace_back(sig, ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}
}  // namespace

TEST_F(SimTest, SleepsAdvanceTheClockAndScheduledSignalsCutThemShort)
{
    // Each line is a virtual millisecond and a signal, with or without the SIG prefix. Both
    // signals due at 550 arrive during the same sleep.
    sim_file("signals", "550 SIGUSR1\n1200 SIGTERM\n550 USR2\n");
    // The previous handlers are kept in old so the loop at the end can restore them.
    struct sigaction act {}, old[3];
    act.sa_handler = record;
    const int sigs[] = {SIGUSR1, SIGUSR2, SIGTERM};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pf_sigaction(sigs[i], &act, &old[i]), 0);
    g_raised.clear();

    EXPECT_EQ(pf_time(), 0);
    for (int tick = 1; tick <= 5; ++tick)
        EXPECT_EQ(pf_usleep(100000), 0);
    EXPECT_TRUE(g_raised.empty());
    EXPECT_EQ(pf_usleep(100000), -1);  // 500 -> 600 passes 550
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(g_raised, (std::vector<std::pair<int, long>> {{SIGUSR1, 550}, {SIGUSR2, 550}}));
    // The interrupted sleep left the clock at 550, the time the signals fell due, not at 600.
    EXPECT_EQ(pf_usleep(100000), 0);  // 550 -> 650
    // From 650, one second would end at 1650, but SIGTERM at 1200 cuts it and 0.45 s are left,
    // reported as 1.
    EXPECT_EQ(pf_sleep(1), 1u);        // cut at 1200 with 0.45 s left
    EXPECT_EQ(g_raised.back(), std::make_pair(SIGTERM, 1200L));
    // From 1200 two seconds run to 3200: pf_time gives 3 and the nanoseconds are 200000000.
    EXPECT_EQ(pf_sleep(2), 0u);
    EXPECT_EQ(pf_time(), 3);
    timespec ts {};
    pf_clock_gettime(&ts);
    EXPECT_EQ(ts.tv_sec, 3);
    EXPECT_EQ(ts.tv_nsec, 200000000L);
    EXPECT_EQ(g_raised.size(), 3u);

    for (int i = 0; i < 3; ++i)
        pf_sigaction(sigs[i], &old[i], nullptr);
}

TEST_F(SimTest, SyslogAndProcessId)
{
    // Each message is stored after "<priority>", and a newline is added only when the message
    // lacks one.
    pf_syslog(3, "qvserver is dead\n");
    pf_syslog(6, "second");
    EXPECT_EQ(file("sim/syslog"), "<3>qvserver is dead\n<6>second\n");
    // Without sim/pid the process id is 100; once the file names one and a new run starts, that id
    // is given.
    EXPECT_EQ(pf_getpid(), 100);
    sim_file("pid", "777\n");
    EXPECT_EQ(pf_getpid(), 777);
}
