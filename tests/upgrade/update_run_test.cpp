// The update run in process on the small simulated camera: whole outputs, flash, environment
// and what the camera boots afterwards.
#include "tests/upgrade/upgrade_fixture.h"
#include "update/upgrade/upgrade.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <functional>
#include <random>
#include <vector>

using namespace upgradetest;

namespace {

// The output is cut to what fits in 128 bytes. Every value goes through uint32_t, so slots and
// device numbers are cast before being printed with %d or %u.
std::string fmt(const char* format, uint32_t value)
{
    char text[128];
    snprintf(text, sizeof text, format, value);
    return text;
}

// What check_img_crc prints for one component.
std::string listed(const char* name, const ComponentEntry& e)
{
    // The size is printed twice, in hex and in KiB by shifting off ten bits: 10240 gives
    // 0x00002800 and 10 K. The date and the version are fixed texts, so every test image must
    // carry exactly these.
    return std::string(name) + ": \n" + fmt("offset  = 0x%08X\n", e.offset) +
           fmt("size    = 0x%08X", e.size) + fmt(" (%u K)\n", e.size >> 10) + fmt("addr    = 0x%08X\n", e.addr) +
           fmt("flag    = 0x%08X\n", e.flag) + "date    = 2026/11/28\n" + fmt("crc32   = 0x%08X\n", e.crc32) +
           "version = 1.7.0.80\n";
}

// What the run prints for one job, read-back lines included.
std::string job_lines(const char* part, int slot, int dev, const ComponentEntry& e)
{
    // The last line prints e.crc32 twice, once as the entry's CRC and once as the CRC read back
    // from flash. A successful job shows both equal.
    return std::string("Update ") + part + fmt(" partition:[%d]\n", uint32_t(slot)) +
           fmt("dev \t    = /dev/mtd%u\n", uint32_t(dev)) + fmt("offset   = 0x%08X\n", e.offset) +
           fmt("size\t    = 0x%08X", e.size) + fmt(" (%u K)\n", e.size >> 10) + fmt("addr\t    = 0x%08X\n", e.addr) +
           fmt("flag\t    = 0x%08X\n", e.flag) + "date\t    = 2026/11/28\n\n" + "version = 1.7.0.80\n\n" +
           fmt("image_length = 0x%08x\n", e.size) + fmt("image_crc = 0x%08x, ", e.crc32) +
           fmt("0x%08x\n", e.crc32);
}

// Each test sets kernel, rootfs, bld2 and the two flags before calling standard(). The loops call
// SetUp and TearDown per case and reset whatever a case changed.
class UpdateRun : public Camera {
protected:
    // 5 pages of 2048 bytes is 10240 bytes, the kernel size that the boot output names. The root
    // filesystem's 7 pages give 14336.
    std::string kernel = pattern(5 * PAGE, 1);
    std::string rootfs = pattern(7 * PAGE, 2);
    bool corrupt = false;
    bool with_bld2 = false;
    std::string bld2 = pattern(BLOCK, 13);

    // bld2 is added only when with_bld2 is set, always at FACTORY_VERSION.
    TestImage standard()
    {
        TestImage image;
        image.add(SLOT_KER, kernel).add(SLOT_FS, rootfs);
        if (with_bld2)
            image.add(SLOT_BLD2, bld2, FACTORY_VERSION);
        return image;
    }
    // Runs the update in this process on the image that put_image placed, capturing rc, stdout and
    // stderr.
    Output run() { return capture([&] { return UPFW_run_update(image_path.c_str()); }); }
};

}  // namespace

TEST_F(UpdateRun, InstallsIntoTheOtherBankAndSwitchesToIt)
{
    TestImage image = standard();
    put_image(image);
    // These snapshots let the test prove that the running bank 1 and the boot loader keep every
    // byte.
    const std::string bank1_before = flash(KER1) + flash(FS1);
    const std::string uboot_before = flash(UBOOT);
    const std::string bootargs = env("bootargs");
    const std::string bootcmd = env("bootcmd");

    Output o = run();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err, "");
    const ComponentEntry& ker = image.entry(SLOT_KER);
    const ComponentEntry& fs = image.entry(SLOT_FS);
    EXPECT_EQ(o.out, "\n\nstart UPFW_run_update\n\n"
                     "Verify image /dev/shm/updateFM.bin \n" +
                         listed("ker", ker) + listed("fs", fs) +
                         "Get old ptb information!\n"
                         "Get mtd device information!\n"
                         "  current is fs1 \n"
                         "  current is ker1 \n"
                         "1111start to check UPFW_BLD===(0, 0, 0, 0)\n" +
                         job_lines("ker2", 2, KER2, ker) + job_lines("fs2", 3, FS2, fs) +
                         "\n\n end UPFW_run_update \n\n");

    // The other bank holds the image, the running bank and the boot loader are untouched.
    EXPECT_TRUE(flash(KER2) == written(kernel, 1 << 20));
    EXPECT_TRUE(flash(FS2) == written(rootfs, 2 << 20));
    EXPECT_TRUE(flash(KER1) + flash(FS1) == bank1_before);
    EXPECT_TRUE(flash(UBOOT) == uboot_before);

    // Only the first "=fs" and the first "ker" change; what is on flash is what the next boot sees.
    std::string new_args = bootargs;
    // The character just after the first "=fs" is the root-filesystem bank digit. Only that digit
    // flips from 1 to 2, and the rest of the text stays the same.
    new_args[new_args.find("=fs") + 3] = '2';
    std::string new_cmd = bootcmd;
    new_cmd[new_cmd.find("ker") + 3] = '2';
    EXPECT_EQ(env_on_flash("bootargs"), new_args);
    EXPECT_EQ(env("bootcmd"), new_cmd);
    EXPECT_EQ(env("ker2"), record_text("ker2", NEW_VERSION, ker.size, NEW_DATE));
    EXPECT_EQ(env("fs2"), record_text("fs2", NEW_VERSION, fs.size, NEW_DATE));

    // The switch started a trial: the boot counts it in the copy not in use, the flag one up.
    const uint8_t flag0 = uint8_t(flash(1)[4]), flag1 = uint8_t(flash(2)[4]);
    const int in_use = flag1 > flag0 ? 1 : 0;
    Output b = boot();
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "environment copy " + std::to_string(in_use) + "\nbootcount 1 limit 3\nsaveenv copy " +
                         std::to_string(1 - in_use) + " flag " + std::to_string(std::max(flag0, flag1) + 1) + "\n" +
                         fmt("kernel ker2 size 10240 crc32 0x%08x\n", ker.crc32) +
                         fmt("rootfs fs2 size 14336 crc32 0x%08x\n", fs.crc32) + "bank 2\n");

    // Bank 2 now runs: the next image goes to bank 1.
    kernel = pattern(3 * PAGE + 7, 3);  // not whole pages: padded on flash, checked over its own bytes
    rootfs = pattern(2 * BLOCK, 4);
    TestImage second = standard();
    put_image(second);
    o = run();
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_NE(o.out.find("  current is fs2 \n  current is ker2 \n"), std::string::npos);
    EXPECT_TRUE(flash(KER1) == written(kernel, 1 << 20));
    EXPECT_TRUE(flash(FS1) == written(rootfs, 2 << 20));
    EXPECT_EQ(env_on_flash("bootargs"), bootargs);
    EXPECT_EQ(env("bootcmd"), bootcmd);
    b = boot();
    EXPECT_EQ(b.rc, 0);
    EXPECT_NE(b.out.find("bank 1\n"), std::string::npos) << b.out;
}

TEST_F(UpdateRun, FlashWorkIsTheMinimum)
{
    // ker2 has a bad block inside the data, fs2 one behind it.
    mark_bad(KER2, "1");
    mark_bad(FS2, "15");
    kernel = pattern(3 * BLOCK / 2, 5);
    put_image(standard());
    auto before = stats();
    Output o = run();
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"
                     "Bad block at 20000, 1 block(s) from 20000 will be skipped\n");
    auto after = stats();
    struct Expect {
        const char* dev;
        long erased, pages;
    };
    // Devices follow the mtdparts order: mtd0 uboot, mtd3 ker1, mtd4 ker2, mtd5 fs1, mtd6 fs2.
    // ker2 has 8 blocks and fs2 has 16, and each has one bad, so the whole partition except that
    // block is erased: 7 and 15. Programmed pages are the data size, 96 and 7, and the other
    // partitions are not touched.
    for (Expect e : {Expect{"mtd4", 7, long(kernel.size() / PAGE)}, Expect{"mtd6", 15, long(rootfs.size() / PAGE)},
                     Expect{"mtd0", 0, 0}, Expect{"mtd3", 0, 0}, Expect{"mtd5", 0, 0}}) {
        SCOPED_TRACE(e.dev);
        EXPECT_EQ(after[e.dev].erased - before[e.dev].erased, e.erased);
        EXPECT_EQ(after[e.dev].programmed - before[e.dev].programmed, e.pages);
        // Reads equal programmed pages, so the read-back checks exactly what was written and
        // nothing more.
        EXPECT_EQ(after[e.dev].read - before[e.dev].read, e.pages);
    }
    // Each environment copy: one save for each of the two records, one for both boot texts; each
    // erases the blocks the copy fills and programs the one page its list takes, leaving the
    // rest of the copy erased and the unit's other half untouched.
    for (const char* dev : {"mtd1", "mtd2"}) {
        SCOPED_TRACE(dev);
        // Three saves each erase env_copy_size / BLOCK blocks and program a single page, so
        // programmed is 3 and not 3 full copies.
        EXPECT_EQ(after[dev].erased - before[dev].erased, long(3 * env_copy_size / BLOCK));
        EXPECT_EQ(after[dev].programmed - before[dev].programmed, 3);
    }
    for (auto& [dev, s] : after) {
        SCOPED_TRACE(dev);
        // No device may program a page twice without an erase between, or write to a block marked
        // bad.
        EXPECT_EQ(s.reprogrammed, 0);
        EXPECT_EQ(s.bad_writes, 0);
    }
    // The kernel continues after the bad block.
    std::string ker2 = flash(KER2);
    EXPECT_TRUE(ker2.substr(0, BLOCK) == kernel.substr(0, BLOCK));
    // Block 1 of ker2 holds nothing of the kernel. Its second half lands at block 2, so the skip
    // moves the data by exactly one block.
    EXPECT_TRUE(ker2.substr(2 * BLOCK, BLOCK / 2) == kernel.substr(BLOCK));
    EXPECT_EQ(boot().rc, 0);
}

TEST_F(UpdateRun, BootTextsDecideTheBankAndAreEditedInPlace)
{
    const std::string long_a(300, 'a');
    struct Case {
        const char* what;
        std::string cmdline, bootargs, bootcmd;
        int rc;
        std::string err;
        std::string lines;  // between "Get mtd device information!" and the boot-loader check
        std::string new_args, new_cmd;
    };
    const std::string args = "console=ttyAMA0 ubi.mtd=fs1 root=ubi0:rootfs";
    const std::string cmd = "nand read 0x42000000 ker1 0x100000; bootm";
    const std::string running = "  current is fs1 \n  current is ker1 \n";
    const std::string long_args = "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs "
                                  "init=/linuxrc " + std::string(150, 'q');
    std::string switched_long_args = long_args;
    // Only the digit after the first "=fs1" changes. The mtdparts text, appended after the address
    // token, must come out unchanged.
    switched_long_args[switched_long_args.find("=fs1") + 3] = '2';
    const std::string mtdparts = "mtdparts=hinand:1M(uboot),512K(env1),512K(env2),8M(ker1),8M(ker2),40M(fs1),"
                                 "40M(fs2),4M(cfg),4M(oem),4M(rsd),1M(lorawanns)";
    const std::string mismatch = "unknow fs partition or current fs mismatch bootargs fs!\n";
    const std::string no_kernel = "bootcmd names no kernel bank: no \"ker1\" or \"ker2\" in it\n";
    const std::vector<Case> cases{
        {"an earlier update not yet booted", "ubi.mtd=fs1", "ubi.mtd=fs2 rw", cmd, -9, mismatch, "", "", ""},
        {"kernel digit already switched", "ubi.mtd=fs1", args, "nand read ker2; bootm", 0, "", running,
         "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", "nand read ker2; bootm"},
        {"running bank 2", "ubi.mtd=fs2 x", "ubi.mtd=fs2 rw", "nand read ker2; bootm", 0, "",
         "  current is fs2 \n  current is ker2 \n", "ubi.mtd=fs1 rw", "nand read ker1; bootm"},
        {"both banks named: the first test wins", "ubi.mtd=fs2 ubi.mtd=fs1", args, cmd, 0, "", running,
         "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", "nand read 0x42000000 ker2 0x100000; bootm"},
        {"network root, boot arguments with =fs", "root=/dev/nfs", args, cmd, -9, mismatch, "", "", ""},
        {"network root", "root=/dev/nfs", "root=/dev/nfs nfsroot=10.0.0.1:/srv", cmd, -4,
         "cmdline: root=/dev/nfs nfsroot=10.0.0.1:/srv \nbootargs not find fs, maybe NFS!\n", "", "", ""},
        {"nothing after =fs", "ubi.mtd=fs1", "console=ttyS0 ubi.mtd=fs", cmd, -9, mismatch, "", "", ""},
        {"no kernel in the boot command", "ubi.mtd=fs1", args, "bootm 0x42000000", -4, no_kernel,
         "  current is fs1 \n", "", ""},
        {"boot command ending in ker", "ubi.mtd=fs1", args, "nand read ker", 0, "", running,
         "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", "nand read ker2"},
        {"address token in the middle", "ubi.mtd=fs1", "console=x ip=10.0.0.5::10.0.0.1:255.0.0.0 ubi.mtd=fs1 rw",
         cmd, 0, "", running + "bootargs have ip\n", "console=x ubi.mtd=fs2 rw",
         "nand read 0x42000000 ker2 0x100000; bootm"},
        {"address token last", "ubi.mtd=fs1", "ubi.mtd=fs1 rw ip=dhcp", cmd, 0, "",
         running + "bootargs have ip\nbootargs do not have blank\n", "ubi.mtd=fs2 rw ip=dhcp",
         "nand read 0x42000000 ker2 0x100000; bootm"},
        // The removal keeps the whole text: more than 255 characters on either side of the token.
        {"long text before the token", "ubi.mtd=fs1", "ubi.mtd=fs1 " + long_a + " ip=x tail", cmd, 0, "",
         running + "bootargs have ip\n", "ubi.mtd=fs2 " + long_a + " tail",
         "nand read 0x42000000 ker2 0x100000; bootm"},
        {"long text after the token", "ubi.mtd=fs1", "ubi.mtd=fs1 ip=x " + long_a, cmd, 0, "",
         running + "bootargs have ip\n", "ubi.mtd=fs2 " + long_a, "nand read 0x42000000 ker2 0x100000; bootm"},
        {"a camera's long boot arguments", "ubi.mtd=fs1", long_args + " ip=10.0.0.5::10.0.0.1:255.0.0.0 " + mtdparts,
         cmd, 0, "", running + "bootargs have ip\n", switched_long_args + " " + mtdparts,
         "nand read 0x42000000 ker2 0x100000; bootm"},
        // A digit that would fall past the end of a full copy: refused before anything is written.
        {"full boot arguments ending in =fs", "ubi.mtd=fs1", std::string(508, 'a') + "=fs", cmd, -9, mismatch, "",
         "", ""},
        {"full boot command ending in ker", "ubi.mtd=fs1", args, std::string(508, 'c') + "ker", -4,
         no_kernel, "  current is fs1 \n", "", ""},
        {"long text without a token", "ubi.mtd=fs1", "ubi.mtd=fs1 " + long_a, cmd, 0, "", running,
         "ubi.mtd=fs2 " + long_a, "nand read 0x42000000 ker2 0x100000; bootm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh camera, because a successful case edits the boot texts and
        // writes a bank.
        SetUp();
        put_image(standard());
        set_cmdline(c.cmdline);
        ASSERT_EQ(env_store_set("bootargs", c.bootargs.c_str()), 0);
        ASSERT_EQ(env_store_set("bootcmd", c.bootcmd.c_str()), 0);
        // The bank being written is derived from the expected lines. Failing cases expect no
        // "current is fs2", so their untouched bank is bank 2.
        bool bank2 = c.lines.find("current is fs2") != std::string::npos;
        const int ker = bank2 ? KER1 : KER2, fs = bank2 ? FS1 : FS2;
        const std::string other_bank = flash(ker) + flash(fs);

        Output o = run();
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.err, c.err);
        size_t from = o.out.find("Get mtd device information!\n");
        ASSERT_NE(from, std::string::npos);
        // 28 is the length of "Get mtd device information!\n", so the slice starts right after it.
        from += 28;
        // A failing run may never reach the boot-loader check. Then the rest of the output is
        // compared, which must be exactly c.lines.
        size_t to = o.out.find("1111start", from);
        EXPECT_EQ(o.out.substr(from, to == std::string::npos ? std::string::npos : to - from), c.lines);
        if (c.rc == 0) {
            EXPECT_EQ(env_on_flash("bootargs"), c.new_args);
            EXPECT_EQ(env("bootcmd"), c.new_cmd);
        } else {
            EXPECT_EQ(env_on_flash("bootargs"), c.bootargs);
            EXPECT_EQ(env("bootcmd"), c.bootcmd);
            EXPECT_TRUE(flash(ker) + flash(fs) == other_bank);
        }
        TearDown();
    }
}

TEST_F(UpdateRun, UnreadableCommandLineNamesNoBank)
{
    put_image(standard());
    // Without /proc/cmdline no bank can be named, and the run stops with the same message as a
    // mismatch.
    std::remove(at("proc/cmdline").c_str());
    EXPECT_EQ(capture([] { return get_current_bank(); }).rc, -1);
    Output o = run();
    EXPECT_EQ(o.rc, -9);
    EXPECT_EQ(o.err, "open /proc/cmdline: No such file or directory\n"
                     "unknow fs partition or current fs mismatch bootargs fs!\n");
    // rfind from position 0 only matches at the start, so this checks a prefix: nothing is printed
    // before the start line.
    EXPECT_EQ(o.out.rfind("\n\nstart UPFW_run_update\n", 0), 0u);  // the bank is looked up first

    // A FIFO in its place is no command line either, and is not waited on.
    ASSERT_EQ(mkfifo(at("proc/cmdline").c_str(), 0644), 0);
    // Checks that get_current_bank returns on the FIFO with ENXIO instead of blocking until a
    // writer appears, and that the guard never fires.
    qvtest::BlockGuard guard;
    Output fifo = capture([] { return get_current_bank(); });
    EXPECT_EQ(fifo.rc, -1);
    EXPECT_EQ(fifo.err, "open /proc/cmdline: No such device or address\n");
    EXPECT_FALSE(guard.fired());
}

TEST_F(UpdateRun, BootLoaderIsRewrittenOnlyForItsOwnSeries)
{
    const std::string bld = pattern(BLOCK, 7), bld2 = pattern(BLOCK, 8);
    struct Case {
        const char* what;
        uint32_t bld_version;   // 0: no bld component
        uint32_t bld2_version;  // 0: no bld2 component
        const std::string* expected;  // what uboot holds afterwards; nullptr: untouched
        const char* check_line;
    };
    const Case cases[] = {
        {"third number differs", 0x01070150, 0, nullptr, "(131072, 2048, 1, 0)"},
        {"same series, older", 0x01060063, 0, nullptr, "(131072, 2048, 0, 0)"},
        {"same version", FACTORY_VERSION, 0, &bld, "(131072, 2048, 0, 0)"},
        {"newer", 0x02000001, 0, &bld, "(131072, 2048, 0, 0)"},
        {"both planned: bld2 is written last", FACTORY_VERSION, 0x01070051, &bld2, "(131072, 2048, 0, 0)"},
        {"only bld2", 0, 0x01070051, &bld2, "(0, 0, 0, 0)"},
    };
    // The check line shows what the run computed for the boot loader. Only cases with an expected
    // content write uboot, and bld2 wins when both are planned.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        TestImage image;
        if (c.bld_version)
            image.add(SLOT_BLD, bld, c.bld_version);
        image.add(SLOT_KER, kernel).add(SLOT_FS, rootfs);
        if (c.bld2_version)
            image.add(SLOT_BLD2, bld2, c.bld2_version);
        put_image(image);
        const std::string uboot_before = flash(UBOOT);
        Output o = run();
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_NE(o.out.find(std::string("1111start to check UPFW_BLD===") + c.check_line + "\n"), std::string::npos);
        // A component is written only when the case expects a new uboot and the component is in
        // the image. The "partition:[1]" and "partition:[5]" lines must appear for exactly those
        // components.
        bool bld_written = c.expected != nullptr && c.bld_version != 0;
        bool bld2_written = c.expected != nullptr && c.bld2_version != 0;
        EXPECT_EQ(o.out.find("Update uboot partition:[1]\n") != std::string::npos, bld_written);
        EXPECT_EQ(o.out.find("Update uboot partition:[5]\n") != std::string::npos, bld2_written);
        if (c.expected) {
            EXPECT_TRUE(flash(UBOOT) == written(*c.expected, 1 << 20));
            // The uboot record carries the version of the last component written to the partition:
            // bld2 when present, otherwise bld.
            const ComponentEntry& e = image.entry(bld2_written ? SLOT_BLD2 : SLOT_BLD);
            EXPECT_EQ(env("uboot"), record_text("uboot", e.version, BLOCK, NEW_DATE));
            // Jobs run in slot order: bld, ker, fs, bld2.
            size_t b1 = o.out.find("partition:[1]"), k = o.out.find("partition:[2]"),
                   f = o.out.find("partition:[3]"), b5 = o.out.find("partition:[5]");
            if (bld_written) {
                EXPECT_LT(b1, k);
            }
            EXPECT_LT(k, f);
            if (bld2_written) {
                EXPECT_LT(f, b5);
            }
        } else {
            EXPECT_TRUE(flash(UBOOT) == uboot_before);
        }
        TearDown();
    }
}

// The boot loader's record goes under uboot whatever its old text says: an empty text named no
// partition, and a text naming fs1 would have given the running root filesystem its record.
TEST_F(UpdateRun, BootLoaderRecordIsStoredUnderUbootWhateverItsOldTextSays)
{
    const std::string fs1 = env("fs1");
    // Both a blank text and one naming fs1 must end as a uboot record, leaving fs1's own record
    // exactly as it was.
    for (const char* old_text : {"", "name:fs1\tver:0x00000000\tsize:0\tdate:0x00000000 "}) {
        SCOPED_TRACE(old_text);
        SetUp();
        ASSERT_EQ(env_store_set("uboot", old_text), 0);
        const std::string bld = pattern(BLOCK, 9);
        TestImage image;
        image.add(SLOT_BLD, bld, 0x02000001).add(SLOT_KER, kernel).add(SLOT_FS, rootfs);
        put_image(image);
        Output o = run();
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find("Update uboot partition:[1]\ndev \t    = /dev/mtd0\n"), std::string::npos);
        EXPECT_TRUE(flash(UBOOT) == written(bld, 1 << 20));
        EXPECT_EQ(env_on_flash("uboot"), record_text("uboot", 0x02000001, BLOCK, NEW_DATE));
        EXPECT_EQ(env("fs1"), fs1);
        TearDown();
    }
}

TEST_F(UpdateRun, MissingComponentsAndTheToolFile)
{
    const std::string tool = pattern(3000, 10);
    struct Case {
        const char* what;
        bool ker, fs;
        int tool_slot;  // -1: none
        int rc;
        const char* err;
    };
    const Case cases[] = {
        {"no root filesystem", true, false, -1, -9, "No filesys image!\n"},
        {"no kernel", false, true, -1, -8, ""},
        {"neither", false, false, -1, -9, "No filesys image!\n"},
        {"tool component", true, true, SLOT_TOOL, 0, ""},
        {"a component named tool in another slot", true, true, SLOT_CMD, 0, ""},
        {"tool even when the run fails later", false, true, SLOT_TOOL, -8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        TestImage image;
        if (c.ker)
            image.add(SLOT_KER, kernel);
        if (c.fs)
            image.add(SLOT_FS, rootfs);
        if (c.tool_slot >= 0) {
            image.add(c.tool_slot, tool);
            // The name is what marks the tool file, not the slot. The "another slot" case still
            // creates the file. All entries share the name field's size, so entry(0) gives the
            // bound.
            snprintf(image.entry(c.tool_slot).name, sizeof image.entry(0).name, "tool");
        }
        put_image(image);
        const std::string ker2 = flash(KER2), fs2 = flash(FS2), bootargs = env("bootargs");
        Output o = run();
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.err, c.err);
        bool has_tool = c.tool_slot >= 0;
        // The tool file is written before the partition table is read, so it exists even when the
        // run fails later for a missing kernel.
        EXPECT_EQ(o.out.find("Create file: /mnt/nand/fyi2/FYI_config.bin \nGet old ptb information!\n") !=
                      std::string::npos,
                  has_tool);
        EXPECT_EQ(qvtest::file_exists(at("mnt/nand/fyi2/FYI_config.bin")), has_tool);
        if (has_tool) {
            EXPECT_EQ(qvtest::read_file(at("mnt/nand/fyi2/FYI_config.bin")), tool);
        }
        // A failed run must not have written the other bank or switched bootargs.
        if (c.rc != 0) {
            EXPECT_TRUE(flash(KER2) == ker2);
            EXPECT_TRUE(flash(FS2) == fs2);
            EXPECT_EQ(env_on_flash("bootargs"), bootargs);
        }
        TearDown();
    }
}

TEST_F(UpdateRun, FailedJobsComposeTheirCodesAndLeaveTheOldBankBooting)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int rc;
        std::string err_end;
        bool ker2_recorded;
        bool uboot_untouched = false;
    };
    // Each rc carries the failing job in its high bits and the writer's error in its low byte, as
    // the 0xA00 and 0xC00 bases in SeededBadBlockPatterns show. ker2_recorded is true only where
    // the kernel job had finished before the failure.
    const std::vector<Case> cases{
        {"root filesystem too big", [this] { rootfs = pattern((2 << 20) + PAGE, 11); }, 0xC07,
         "Input file does not fit into device!\n", true},
        {"kernel read back wrong",
         [this] {
             // The erase does nothing, so programming lands on old bits.
             qvtest::write_file(dev_file(KER2), std::string(1 << 20, '\x0F'));
             set_faults("shell /usr/sbin/flash_erase 0\n");
         },
         0x20E, "Check flash data crc failed. \n", false},
        {"too many bad blocks for the kernel", [this] { kernel = pattern(7 * BLOCK, 12);
                                                                   // A kernel of 7 blocks needs 7 good blocks in ker2's
                                                                   // 8, but blocks 3 and 5 are bad, which leaves 6.
                                                                   mark_bad(KER2, "3,5"); },
         0xA0B, "Data was only partially written due to error\n", false},
        {"kernel partition missing", [this] { std::remove(dev_file(KER2).c_str()); }, 0xA02,
         "open flash: No such file or directory\n", false},
        {"root filesystem unreadable on read-back", [this] { set_faults("fail pread /dev/mtd6 1 EIO\n"); },
         0x40C, "pread mtd: Input/output error\n", true},
        {"image damaged", [this] { corrupt = true; }, -2, "Verify update firmware faild!\n", false},
        // Written last, but found unusable before the first write.
        {"boot loader partition missing",
         [this] {
             with_bld2 = true;
             std::remove(dev_file(UBOOT).c_str());
         },
         0x902, "open flash: No such file or directory\n", false},
        // The boot loader has no second copy: one that cannot fit is refused before the erase.
        {"boot loader a byte larger than its partition",
         [this] {
             with_bld2 = true;
             bld2 = pattern((1 << 20) + 1, 14);
         },
         0x907, "Input file does not fit into device!\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // These fields persist across cases and the arrange lambdas change them, so each case
        // first resets them to standard() defaults.
        kernel = pattern(5 * PAGE, 1);
        rootfs = pattern(7 * PAGE, 2);
        corrupt = with_bld2 = false;
        bld2 = pattern(BLOCK, 13);
        // Taken before arrange, which may delete the uboot device file.
        const std::string uboot_before = flash(UBOOT);
        c.arrange();
        TestImage image = standard();
        // Flipping one bit of the stored CRC makes the image fail verification before any write,
        // with rc -2.
        if (corrupt)
            image.entry(SLOT_FS).crc32 ^= 1;
        put_image(image);
        const std::string bootargs = env("bootargs"), bootcmd = env("bootcmd");
        Output o = run();
        EXPECT_EQ(o.rc, c.rc);
        // Guards the substr below, which would throw if stderr were shorter than the expected
        // ending.
        ASSERT_GE(o.err.size(), c.err_end.size()) << o.err;
        EXPECT_EQ(o.err.substr(o.err.size() - c.err_end.size()), c.err_end);
        EXPECT_EQ(env_on_flash("bootargs"), bootargs);
        EXPECT_EQ(env("bootcmd"), bootcmd);
        EXPECT_EQ(env("ker2") == record_text("ker2", NEW_VERSION, uint32_t(kernel.size()), NEW_DATE),
                  c.ker2_recorded);
        if (c.uboot_untouched) {
            EXPECT_TRUE(flash(UBOOT) == uboot_before);
        }
        // Faults are cleared so that the boot itself is not hit by the injected failures.
        set_faults("");
        Output b = boot();
        EXPECT_EQ(b.rc, 0);
        EXPECT_NE(b.out.find("bank 1\n"), std::string::npos) << b.out;
        TearDown();
    }
}

TEST_F(UpdateRun, SeededBadBlockPatterns)
{
    // ker2 has 8 blocks, fs2 16; the kernel needs 5 good ones, the root filesystem 12.
    kernel = pattern(5 * BLOCK - PAGE, 31);
    rootfs = pattern(12 * BLOCK, 32);
    // What the writer must end with: 0 when the good blocks hold the data; otherwise 11, or 8
    // when the partition's last block is bad (the query after it addresses the partition end).
    auto outcome = [](const std::vector<bool>& bad, size_t bytes) {
        size_t left = bytes;
        for (bool b : bad) {
            if (!b)
                left -= std::min<size_t>(left, BLOCK);
            if (left == 0)
                return 0;
        }
        return bad.back() ? 8 : 11;
    };
    int succeeded = 0, failed = 0;
    std::string codes;
    // mt19937 with a fixed seed yields the same bad-block patterns on every run, so a failure
    // names a pattern that can be repeated.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        std::vector<bool> ker_bad(8), fs_bad(16);
        std::string ker_list, fs_list;
        for (size_t i = 0; i < ker_bad.size(); ++i)
            if ((ker_bad[i] = random() % 100 < 25))
                ker_list += (ker_list.empty() ? "" : ",") + std::to_string(i);
        for (size_t i = 0; i < fs_bad.size(); ++i)
            if ((fs_bad[i] = random() % 100 < 20))
                fs_list += (fs_list.empty() ? "" : ",") + std::to_string(i);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": ker2 bad " + ker_list + ", fs2 bad " + fs_list);
        SetUp();
        if (!ker_list.empty())
            mark_bad(KER2, ker_list);
        if (!fs_list.empty())
            mark_bad(FS2, fs_list);
        put_image(standard());
        int ker = outcome(ker_bad, kernel.size()), fs = outcome(fs_bad, rootfs.size());
        // The kernel job runs before the root filesystem's, so a kernel failure decides the code,
        // and the rootfs outcome counts only when the kernel fits.
        int expected = ker ? 0xA00 | ker : fs ? 0xC00 | fs : 0;

        Output o = run();
        EXPECT_EQ(o.rc, expected) << o.err;
        for (auto& [dev, s] : stats()) {
            EXPECT_EQ(s.bad_writes, 0) << dev;
            EXPECT_EQ(s.reprogrammed, 0) << dev;
        }
        Output b = boot();
        EXPECT_EQ(b.rc, 0) << b.out;
        // A refused install must leave bank 1 booting. A successful one switches to bank 2.
        EXPECT_NE(b.out.find(expected ? "bank 1\n" : "bank 2\n"), std::string::npos) << b.out;
        (expected ? failed : succeeded)++;
        char code[16];
        snprintf(code, sizeof code, " 0x%X", unsigned(o.rc));
        codes += code;
        TearDown();
    }
    printf("bad-block patterns: %d installed, %d refused; codes:%s\n", succeeded, failed, codes.c_str());
    // The seeds give both outcomes.
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);
}

// The tool file is never written through a planted name: a link or another user's file there is
// replaced, and a /mnt/nand/fyi2 that is no real folder (a link to elsewhere) is not written
// into at all: the run stops before any flash write.
TEST_F(UpdateRun, ToolFileIsNeverWrittenThroughAPlantedName)
{
    const std::string tool = pattern(3000, 10);
    struct Case {
        const char* what;
        std::function<bool()> plant;
        int rc;
        const char* err;
    };
    const Case cases[] = {
        {"link at the file", [this] { return symlink(at("victim").c_str(), at("mnt/nand/fyi2/FYI_config.bin").c_str()) == 0; },
         0, ""},
        {"another user's file", [this] {
             qvtest::write_file(at("mnt/nand/fyi2/FYI_config.bin"), "theirs");
             return chown(at("mnt/nand/fyi2/FYI_config.bin").c_str(), 65534, 65534) == 0;
         }, 0, ""},
        {"folder is a link", [this] {
             return rmdir(at("mnt/nand/fyi2").c_str()) == 0 && mkdir(at("elsewhere").c_str(), 0755) == 0 &&
                    symlink(at("elsewhere").c_str(), at("mnt/nand/fyi2").c_str()) == 0;
         }, -1, "Read tool failed!!!!: File exists\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown before SetUp gives each planted case a fresh root, since the previous case may
        // have replaced the folder with a link.
        TearDown();
        SetUp();
        TestImage image = standard();
        image.add(SLOT_TOOL, tool);
        put_image(image);
        qvtest::write_file(at("victim"), "keep me");
        std::filesystem::remove_all(at("mnt/nand/fyi2"));
        std::filesystem::remove_all(at("elsewhere"));
        ASSERT_EQ(mkdir(at("mnt/nand/fyi2").c_str(), 0775), 0);
        ASSERT_TRUE(c.plant());
        const std::string ker2 = flash(KER2);
        Output o = run();
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.err, c.err);
        // The victim file keeps its text, so nothing was written through a symlink to it.
        EXPECT_EQ(qvtest::read_file(at("victim")), "keep me");
        struct stat st;
        if (c.rc == 0) {
            EXPECT_EQ(qvtest::read_file(at("mnt/nand/fyi2/FYI_config.bin")), tool);
            // lstat does not follow links. The name must be a regular file owned by this user with
            // one link, so the planted link or foreign file was replaced, not written through.
            ASSERT_EQ(lstat(at("mnt/nand/fyi2/FYI_config.bin").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_nlink, 1u);
        } else {
            // When the folder is a link, nothing lands in its target, and ker2 keeps its bytes
            // because the run stops before any flash write.
            EXPECT_NE(lstat(at("elsewhere/FYI_config.bin").c_str(), &st), 0);
            EXPECT_EQ(flash(KER2), ker2);
        }
    }
}

// A full file system is reported as such by the program itself, its standard error a pipe
// (write-only) that nothing was written to before: the first report must not change the error
// that the lines after it name.
TEST_F(UpdateRun, AFullFileSystemIsNamedWhenStandardErrorIsAPipe)
{
    TestImage image = standard();
    image.add(SLOT_TOOL, pattern(3000, 10));
    put_image(image);
    set_faults("fail write /mnt/nand/fyi2/FYI_config.bin.new 2 ENOSPC\n");
    // Runs the program as a child so its stderr is a pipe, instead of capturing it in this
    // process.
    const qvtest::RunResult r = qvtest::run(qvtest::bin("update-sim"), {"-u"}, root);
    EXPECT_EQ(r.status, 255);
    // Both lines name the same error: the first report must leave errno as it was for the next
    // line.
    EXPECT_EQ(r.err, "write output imager: No space left on device\nRead tool failed!!!!: No space left on device\nupdate faild!\n");
}

// The tool file is replaced as a whole or not at all: a full file system or a failing flush
// or rename leaves the old file as it was, and no new file behind.
TEST_F(UpdateRun, ToolFileIsReplacedWholeOrNotAtAll)
{
    const std::string tool = pattern(3000, 10);
    struct Case {
        const char* fault;
        const char* err;
    };
    const Case cases[] = {
        {"fail write /mnt/nand/fyi2/FYI_config.bin.new 2 ENOSPC",
         "write output imager: No space left on device\nRead tool failed!!!!: No space left on device\n"},
        {"fail fsync /mnt/nand/fyi2/FYI_config.bin.new 1 EIO",
         "write output imager: Input/output error\nRead tool failed!!!!: Input/output error\n"},
        {"fail rename /mnt/nand/fyi2/FYI_config.bin.new 1 EIO",
         "write output imager: Input/output error\nRead tool failed!!!!: Input/output error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TestImage image = standard();
        image.add(SLOT_TOOL, tool);
        put_image(image);
        // Rewritten each iteration so that every fault starts from the same old file.
        qvtest::write_file(at("mnt/nand/fyi2/FYI_config.bin"), "old config");
        set_faults(std::string(c.fault) + "\n");
        Output o = run();
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(qvtest::read_file(at("mnt/nand/fyi2/FYI_config.bin")), "old config");
        // No temporary ".new" file may be left behind after a failed write, flush or rename.
        EXPECT_FALSE(qvtest::file_exists(at("mnt/nand/fyi2/FYI_config.bin.new")));
    }
    // With the faults gone, the same image replaces the old file whole.
    set_faults("");
    Output o = run();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(qvtest::read_file(at("mnt/nand/fyi2/FYI_config.bin")), tool);
}
