// `update-sim -u` as a whole program on the small simulated camera: the ResultLog, power cuts at
// every flash mutation, and every I/O call failed in turn. Afterwards `camsim boot` must start a
// whole bank: the old one, or the new one when the install completed.
#include "sim/install_child.h"
#include "sim/sweep.h"
#include "tests/support/bank.h"
#include "tests/support/env_copy.h"
#include "tests/upgrade/install_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <filesystem>
#include <set>
#include <unistd.h>
#include <vector>

TEST_F(Install, SuccessAndFailureReachTheResultLog)
{
    qvtest::RunResult r = install();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "update success!\n");
    EXPECT_EQ(result_log(), log_bytes(0, "update success!\n"));
    size_t begin = r.out.find("Begin update /dev/shm/updateFM.bin \n\n\nstart UPFW_run_update\n\n");
    EXPECT_NE(begin, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Create file: /mnt/nand/fyi2/FYI_config.bin \n"), std::string::npos);
    const std::string end = "\n\n end UPFW_run_update \n\n";
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    // flash_erase and the other commands inherit no MTD device, image or other descriptor.
    EXPECT_FALSE(qvtest::file_exists(cam + "/sim/inherited")) << qvtest::read_file(cam + "/sim/inherited");
    EXPECT_TRUE(boots_new(boot()));

    // The root filesystem does not fit: the writer's complaint, then the composed code.
    image.entry(SLOT_FS).size = (2 << 20) + PAGE;
    image.data.resize(image.data.size() + (2 << 20));
    image.entry(SLOT_FS).crc32 = crc32(0, image.data.data() + image.entry(SLOT_FS).offset - IMAGE_HEADER_SIZE,
                                       image.entry(SLOT_FS).size);
    camera.set_file("dev/shm/updateFM.bin", image.bytes());
    r = install();
    EXPECT_EQ(r.status, 0x07);
    EXPECT_EQ(r.err, "Image 2099200 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 2097152 bytes\n"
                     "Input file does not fit into device!\n"
                     "ErrCode(0x00000c07) \n");
    EXPECT_EQ(result_log(), log_bytes(0xC07, "ErrCode(0x00000c07) \n"));
    EXPECT_TRUE(boots_old(boot()));
}

// The image is replaced or changed after the gate judged it, or after the CRC check verified
// it: the run ends with the image's own error code and message before any further flash write,
// and the old bank still starts.
TEST_F(Install, ImageReplacedOrChangedOnTheWayIsNotInstalled)
{
    TestImage refused;  // valid CRCs, but a version no gate lets through
    refused.add(SLOT_BLD, pattern(BLOCK, 31), 0x01060050)
        .add(SLOT_KER, pattern(4 * PAGE, 32), 0x01060050)
        .add(SLOT_FS, pattern(8 * PAGE, 33), 0x01060050)
        .add(SLOT_TOOL, pattern(1000, 34), 0x01060050);
    const std::string planted = scratch.path + "/planted.bin";
    qvtest::write_file(planted, refused.bytes());
    const std::string image_file = cam + "/dev/shm/updateFM.bin";
    const auto replace = [&] { fs::copy_file(planted, image_file + ".new"); fs::rename(image_file + ".new", image_file); };
    ASSERT_EQ(refused.bytes().size(), image.bytes().size());
    const auto change = [&] {
        usleep(20000);  // past the file system's clock tick, so that the change time moves
        FILE* f = fopen(image_file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fwrite(refused.bytes().data(), 1, refused.bytes().size(), f);
        fclose(f);
    };
    struct Case {
        const char* name;
        const char* when;  // the shell command before which the image is swapped
        std::function<void()> swap;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"replaced after the gate", "rm -f /mnt/nand/upfw.log", replace, 254,
         "Has update, update again!open output imager: Stale file handle\nVerify update firmware faild!\n"
         "verify update firmware faild!\n"},
        {"changed after the gate", "rm -f /mnt/nand/upfw.log", change, 254,
         "Has update, update again!open output imager: Stale file handle\nVerify update firmware faild!\n"
         "verify update firmware faild!\n"},
        {"replaced after the CRC check", "echo 3 > /proc/sys/vm/drop_caches", replace, 0x05,
         "Has update, update again!open input file.\nErrCode(0x00000905) \n"},
    };
    fresh();
    camera.set_file("mnt/nand/upfw.log", "old result");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool swapped = false;
        qvtest::RunResult r = install("", [&](const std::string& command) {
            if (!swapped && command == c.when) {
                swapped = true;
                c.swap();
            }
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        for (int dev : {UBOOT, KER2, FS2})
            EXPECT_TRUE(qvtest::read_file(cam + "/dev/mtd" + std::to_string(dev)) ==
                        qvtest::read_file(tpl + "/dev/mtd" + std::to_string(dev)))
                << dev;
        EXPECT_TRUE(boots_old(boot()));
    }
}

// The image file is rewritten in place (same file, same size) once the boot loader's partition
// is being erased: the boot loader, which has no second copy, gets exactly the bytes that were
// checked, and the run stops at the next job, which finds the file changed.
TEST_F(Install, BootLoaderIsProgrammedFromTheBytesChecked)
{
    TestImage other;
    other.add(SLOT_BLD, pattern(BLOCK, 31)).add(SLOT_KER, pattern(4 * PAGE, 32)).add(SLOT_FS, pattern(8 * PAGE, 33))
        .add(SLOT_TOOL, pattern(1000, 34));
    ASSERT_EQ(other.bytes().size(), image.bytes().size());
    qvtest::RunResult r = install("", [&](const std::string& command) {
        if (command != "/usr/sbin/flash_erase /dev/mtd0 0 0")
            return;
        usleep(20000);  // past the file system's clock tick, so that the change time moves
        qvtest::write_file(cam + "/dev/shm/updateFM.bin", other.bytes());
    });
    EXPECT_EQ(r.status, 0x05);
    EXPECT_EQ(r.err, "open input file.\nErrCode(0x00000a05) \n");
    const std::string uboot = qvtest::read_file(cam + "/dev/mtd" + std::to_string(UBOOT));
    EXPECT_TRUE(uboot == written(bld, uboot.size()));
    EXPECT_TRUE(boots_old(boot()));
}

// Power fails during the Nth flash mutation, for every N of the install: afterwards the boot
// loader must start the old bank or the new one, whole. Cuts inside one save of one
// environment copy all look alike, so by default a run of them is sampled (see sweep_of).
TEST_F(Install, PowerCutAtEveryFlashMutation)
{
    PowerCutSweep sweep;
    ASSERT_EQ(sweep_of({"-u"}, sweep), 0);
    std::string broken;
    for (const std::string& b : sweep.broken)
        broken += b + "\n";
    EXPECT_EQ(sweep.count(CutOutcome::broken), 0) << broken;
    ASSERT_EQ(static_cast<long>(sweep.outcome.size()), sweep.mutations);
    EXPECT_GT(sweep.count(CutOutcome::old_bank), 0);
    EXPECT_EQ(sweep.outcome.back(), CutOutcome::new_bank);
    // The image has a boot loader: its rewrite is a window of its own. The boot texts are
    // stored in one save, so no cut starts the kernel of one bank with the other's root.
    EXPECT_GT(sweep.count(CutOutcome::uboot_half), 0);
    EXPECT_EQ(sweep.count(CutOutcome::mixed_banks), 0);
    printf("power cut points: %ld total (%ld installs run), %ld old bank, %ld new bank, %ld while uboot is "
           "rewritten, %ld with kernel and root filesystem of different banks\n",
           sweep.mutations, sweep.runs, sweep.count(CutOutcome::old_bank), sweep.count(CutOutcome::new_bank),
           sweep.count(CutOutcome::uboot_half), sweep.count(CutOutcome::mixed_banks));
    RecordProperty("cut_points", std::to_string(sweep.mutations));
    RecordProperty("uboot_window", std::to_string(sweep.count(CutOutcome::uboot_half)));
    RecordProperty("mixed_banks", std::to_string(sweep.count(CutOutcome::mixed_banks)));
}

// An install over a bank that holds a release: no cut leaves that bank switchable (both records
// with a size) while it holds anything but the release its records describe, the old one or the
// new one. The bank is recorded empty before its first erase.
TEST_F(Install, PowerCutNeverLeavesAHalfWrittenBankSwitchable)
{
    qvtest::install_second_bank(tpl);
    camera = CameraTemplate();
    PowerCutSweep sweep;
    ASSERT_EQ(sweep_of({"-u"}, sweep), 0);
    std::string broken;
    for (const std::string& b : sweep.broken)
        broken += b + "\n";
    EXPECT_EQ(sweep.count(CutOutcome::broken), 0) << broken;
    EXPECT_EQ(sweep.count(CutOutcome::mixed_banks), 0);
    EXPECT_EQ(sweep.outcome.back(), CutOutcome::new_bank);
    printf("power cut points over an installed bank: %ld total, %ld old bank, %ld new bank\n", sweep.mutations,
           sweep.count(CutOutcome::old_bank), sweep.count(CutOutcome::new_bank));
}

// The same for the bank switch alone: every cut of one `update -S 2` leaves the old bank or
// the new one, whole.
TEST_F(Install, PowerCutAtEveryFlashMutationOfABankSwitch)
{
    qvtest::install_second_bank(tpl);
    camera = CameraTemplate();
    PowerCutSweep sweep;
    ASSERT_EQ(sweep_of({"-S", "2"}, sweep), 0);
    EXPECT_EQ(sweep.count(CutOutcome::broken), 0);
    EXPECT_EQ(sweep.count(CutOutcome::mixed_banks), 0);
    EXPECT_GT(sweep.count(CutOutcome::old_bank), 0);
    EXPECT_GT(sweep.count(CutOutcome::new_bank), 0);
    EXPECT_EQ(sweep.count(CutOutcome::old_bank) + sweep.count(CutOutcome::new_bank), sweep.mutations);
    // One save: both copies, each with the 2 blocks it fills erased and the one page its list
    // takes programmed (the rest of the copy is left erased).
    EXPECT_EQ(sweep.mutations, 2 * (2 + 1));
    printf("bank switch power cut points: %ld total (%ld runs), %ld old bank, %ld new bank, %ld with kernel and "
           "root filesystem of different banks\n",
           sweep.mutations, sweep.runs, sweep.count(CutOutcome::old_bank), sweep.count(CutOutcome::new_bank),
           sweep.count(CutOutcome::mixed_banks));
}

namespace {

// Whether both environment copies on the camera are valid and hold the same variables.
bool both_copies_agree(const std::string& cam)
{
    std::string copy[2];
    for (int c = 0; c < 2; ++c) {
        copy[c] = qvtest::read_file(cam + "/dev/mtd" + std::to_string(c + 1)).substr(0, env_copy_size);
        if (copy[c].size() != env_copy_size ||
            crc32(0, copy[c].data() + 5, env_data_size) != envtest::stored_crc(copy[c]))
            return false;
    }
    return copy[0].compare(5, std::string::npos, copy[1], 5, std::string::npos) == 0;
}

}  // namespace

// The same sweeps on a camera with one worn environment copy. Every cut leaves one whole bank,
// never a kernel and root filesystem of different banks, and an install that reports success
// has the new environment in both copies.
TEST_F(Install, PowerCutsWithAWornEnvironmentCopyLeaveAWholeBank)
{
    struct State {
        const char* name;
        const char* faults;
        const char* install_faults = nullptr;  // for -u, when they differ
    };
    // The partial write hits the install's save of the boot texts (the fifth save of env2, after
    // the gate's identity, bank 2 recorded empty and the two records): the copy gets the new
    // texts whole, yet the save fails.
    const State states[] = {
        {"env2's writes fail after the erase", "fail write /dev/mtd2 1+ EIO\n"},
        // Read at the open (one read an erase block), then never again.
        {"env2's reads fail past its first pages (stale but valid)", "fail read /dev/mtd2 3+ EBADMSG\n"},
        {"env1's writes fail", "fail write /dev/mtd1 1+ EIO\n"},
        {"a write of env2 programs the copy, then fails", "fail write /dev/mtd2 1 EIO programmed=262144\n",
         "fail write /dev/mtd2 5 EIO programmed=262144\n"},
    };
    // No boot loader: its rewrite is a window of its own, shown by the sweep above.
    image = TestImage();
    image.add(SLOT_KER, pattern(4 * PAGE, 22)).add(SLOT_FS, pattern(8 * PAGE, 23)).add(SLOT_TOOL, pattern(1000, 24));
    qvtest::write_file(tpl + "/dev/shm/updateFM.bin", image.bytes());
    camera.set_file("dev/shm/updateFM.bin", image.bytes());
    // Bank 2 holds firmware too, so that -S 2 may switch; -u writes over it.
    qvtest::install_second_bank(tpl);
    camera = CameraTemplate();
    for (const State& s : states) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-u"}, {"-S", "2"}}) {
            SCOPED_TRACE(std::string(s.name) + ", " + args[0]);
            const char* faults = args[0] == "-u" && s.install_faults ? s.install_faults : s.faults;
            PowerCutSweep sweep;
            sweep.faults = faults;
            ASSERT_EQ(sweep_of(args, sweep), 0);
            std::string broken;
            for (const std::string& b : sweep.broken)
                broken += b + "\n";
            EXPECT_EQ(sweep.count(CutOutcome::broken), 0) << broken;
            EXPECT_EQ(sweep.count(CutOutcome::mixed_banks), 0);
            EXPECT_EQ(sweep.count(CutOutcome::old_bank) + sweep.count(CutOutcome::new_bank), sweep.mutations);
            if (args[0] == "-u") {
                qvtest::RunResult r = install(faults);
                EXPECT_EQ(r.status, sweep.status);
                // Before the boot, whose count goes to one copy only.
                const bool agree = both_copies_agree(cam);
                Boot b = boot();
                if (r.status == 0) {
                    EXPECT_TRUE(agree) << r.err;
                    EXPECT_TRUE(boots_new(b));
                } else {
                    // Only a failed save of the boot texts may have left them in one copy.
                    EXPECT_TRUE(boots_old(b) || (r.status == 18 && boots_new(b))) << r.err << b.text;
                }
            }
            printf("| %s | `%s` | %ld | %ld | %ld | %d |\n", s.name, args.size() > 1 ? "-S 2" : "-u", sweep.mutations,
                   sweep.count(CutOutcome::old_bank), sweep.count(CutOutcome::new_bank), sweep.status);
        }
    }
}

// One worn environment copy, with and without a power cut: runs that once erased the last valid
// copy (the boot loader then fell back to its network boot), reported success with the new bank
// in one copy only, or let a stale copy start the bank being written.
TEST_F(Install, AWornEnvironmentCopyNeverCostsAValidCopyOrHidesAFailure)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* faults;
        int status;     // -1: any failure
        bool may_boot_new;
        const char* err_has = "";
    };
    const Case cases[] = {
        {"-D 3, env2's write fails, then a cut", {"-D", "3"}, "fail write /dev/mtd2 1 EIO\npowercut 6\n", 255, false},
        {"-u, env2's writes fail", {"-u"}, "fail write /dev/mtd2 1+ EIO\n", -1, false},
        {"-u, env2's writes fail, then a cut", {"-u"}, "fail write /dev/mtd2 1+ EIO\npowercut 1480\n", -1, false},
        // The fifth save of env1 is the boot texts': env2 has the new pair, and stays valid.
        {"-u, the boot texts fail on env1", {"-u"}, "fail write /dev/mtd1 5 EIO\n", 18, true},
        {"-u, the boot texts fail on env1, then a cut", {"-u"}, "fail write /dev/mtd1 5 EIO\npowercut 2241\n", -1,
         true},
        // Read at the open, then its bad-block marks cannot be asked: its place is unknown, and
        // the install's board check refuses the camera before anything is written.
        {"-u, env2 stale but valid", {"-u"}, "fail MEMGETBADBLOCK /dev/mtd2 3+ EIO\n", 224, false,
         "FAIL  environment range of env2: its bad blocks cannot be asked\n"},
    };
    const std::string out = scratch.path + "/out", err = scratch.path + "/err";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        qvtest::write_file(cam + "/sim/faults", c.faults);
        const int status = update_in_child(cam, out, err, c.args);
        const std::string e = qvtest::read_file(err);
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status) << e;
        } else {
            EXPECT_NE(status, 0) << e;
        }
        EXPECT_NE(e.find(c.err_has), std::string::npos) << e;
        const Boot b = boot();
        EXPECT_TRUE(boots_old(b) || (c.may_boot_new && boots_new(b))) << e << b.text;
        if (c.status == 224) {
            // Refused before any bank was written: a copy could still have started it.
            for (int dev : {UBOOT, KER2, FS2})
                EXPECT_TRUE(qvtest::read_file(cam + "/dev/mtd" + std::to_string(dev)) ==
                            *camera.file("dev/mtd" + std::to_string(dev)))
                    << dev;
        }
    }
}

namespace {

// The messages the writer (w) and the read-back check (v) give for their small codes.
const std::map<int, std::string> writer_messages{
    {1, "Fail on erase mtd device!\n"},
    {2, "open flash: "},
    {3, "MEMGETINFO: "},
    {4, "Unknown flash (not normal NAND)\n"},
    {5, "open input file.\n"},
    {6, "file is not page aligned.\n"},
    {7, "Input file does not fit into device!\n"},
    {8, "ioctl get bad block: "},
    {9, "File I/O error on input file.\n"},
    {10, "Pwrite file to mtd fail.\n"},
    {11, "Data was only partially written due to error\n"},
};
const std::map<int, std::string> check_messages{
    {2, "open flash: "},
    {3, "MEMGETINFO: "},
    {4, "Unknown flash (not normal NAND)\n"},
    {8, "ioctl get bad block: "},
    {12, "pread mtd: "},
    {13, "Data was only partially read due to error\n"},
    {14, "Check flash data crc failed. \n"},
    {15, "Not valid image, has write img,but no update env!\n"},
    {17, "set firmware info  faild!\n"},
};
const std::map<int, std::vector<std::string>> run_messages{
    {-1,
     {"image_get_header_info faild!\n", "open output imager: ", "fstat output imager: ", "Read tool failed!!!!: "}},
    {-2, {"Verify update firmware faild!\n"}},
    {-4,
     {"flprog_get_part_table faild!\n", "get_mtd_info faild!\n", "bootargs not find fs, maybe NFS!\n",
      "bootcmd names no kernel bank: no \"ker1\" or \"ker2\" in it\n", "does not hold the current environment\n"}},
    {-9, {"unknow fs partition or current fs mismatch bootargs fs!\n", "No filesys image!\n"}},
    {18, {"set boot args  faild!\n"}},
};

// Whether stderr carries the message the update run specifies for code.
bool specified(int code, const std::string& err)
{
    auto has = [&](const std::string& m) { return err.find(m) != std::string::npos; };
    if (auto it = run_messages.find(code); it != run_messages.end())
        return std::any_of(it->second.begin(), it->second.end(), has);
    int slot = code & 0x700;
    if (code < 0 || code > 0xFFF || (slot != 0x100 && slot != 0x200 && slot != 0x400))
        return false;
    const auto& table = (code & 0x800) ? writer_messages : check_messages;
    auto it = table.find(code & 0xFF);
    return it != table.end() && has(it->second);
}

}  // namespace

TEST_F(Install, EveryIoCallFailedInTurn)
{
    const char* calls[] = {"open",  "read",  "write", "pread",      "pwrite",  "lseek",
                           "fstat", "stat",  "close", "MEMGETINFO", "MEMERASE", "MEMGETBADBLOCK"};
    const char* paths[] = {"/dev/shm/updateFM.bin", "/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd4",
                           "/dev/mtd6", "/proc/cmdline", "/mnt/nand/fyi2/FYI_config.bin", "/mnt/nand/upfw.log"};
    // A boot loader of two pages keeps the number of calls, and so of runs, down.
    image = TestImage();
    image.add(SLOT_BLD, pattern(2 * PAGE, 25), NEW_VERSION)
        .add(SLOT_KER, pattern(4 * PAGE, 22))
        .add(SLOT_FS, pattern(8 * PAGE, 23))
        .add(SLOT_TOOL, pattern(1000, 24));
    camera.set_file("dev/shm/updateFM.bin", image.bytes());

    long runs = 0, failed_runs = 0, in_update_run = 0, tolerated = 0;
    std::set<int> codes;
    for (const char* call : calls) {
        for (const char* path : paths) {
            // A call that is never made, or whose failures are all ignored, needs no more runs.
            std::string every = std::string("fail ") + call + " " + path + " 1+ EIO\n";
            ++runs;
            if (install(every).status == 0) {
                EXPECT_TRUE(boots_new(boot())) << every;
                continue;
            }
            for (long nth = 1;; ++nth) {
                std::string fault = std::string("fail ") + call + " " + path + " " + std::to_string(nth);
                SCOPED_TRACE(fault);
                qvtest::RunResult r = install(fault + " EIO\n");
                ++runs;
                Boot b = boot();
                if (r.status == 0) {
                    EXPECT_TRUE(boots_new(b)) << b.text;
                    // Ignored here; go on only while failing this call and all after it matters.
                    qvtest::RunResult rest = install(fault + "+ EIO\n");
                    ++runs;
                    if (rest.status == 0)
                        break;
                    ++tolerated;
                    continue;
                }
                ++failed_runs;
                // Once the save of the boot texts began, a copy may hold the new pair: the
                // camera then starts the new bank, whole, while the run reports that it failed.
                const bool texts_stage = r.status == 18;
                EXPECT_TRUE(boots_old(b) || (texts_stage && boots_new(b))) << r.err << b.text;
                if (std::string(path) == "/mnt/nand/upfw.log")
                    continue;  // the log itself could not be written
                std::string log = result_log();
                ASSERT_EQ(log.size(), 512u);
                int code = atoi(log.c_str());
                EXPECT_EQ(r.status, code & 0xFF);
                std::string message = log.substr(256, log.find('\0', 256) - 256);
                EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), message.size())), message);
                if (r.out.find("start UPFW_run_update") != std::string::npos) {
                    ++in_update_run;
                    codes.insert(code);
                    EXPECT_TRUE(specified(code, r.err)) << std::hex << code << "\n" << r.err;
                }
            }
        }
    }
    // The switch itself failing is among them.
    EXPECT_TRUE(codes.count(18)) << "no run failed while storing the boot texts";
    std::string seen;
    for (int c : codes)
        seen += (seen.empty() ? "" : " ") + (c < 0 ? std::to_string(c) : [c] {
            char h[16];
            snprintf(h, sizeof h, "0x%X", c);
            return std::string(h);
        }());
    printf("I/O faults: %ld runs, %ld failed (%ld inside the update run), %ld tolerated; codes: %s\n", runs,
           failed_runs, in_update_run, tolerated, seen.c_str());
}
