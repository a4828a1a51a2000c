// `update-sim -u` on cameras whose /proc/mtd differs from the factory one: each partition is the
// one listed under exactly its name, and a map that cannot say where the run writes stops it
// before any flash is written.
#include "tests/upgrade/install_fixture.h"

#include <vector>

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Extra devices, 2 MiB each: flash.conf and /proc/mtd lines, and their contents.
constexpr int EXTRA_FIRST = 11, EXTRA_COUNT = 2;
std::string conf_line(int n, const std::string& name)
{
    return "mtd" + std::to_string(n) + " " + name + " 0x200000 0x20000 2048 64 nand\n";
}
std::string mtd_line(int n, const std::string& name)
{
    return "mtd" + std::to_string(n) + ": 00200000 00020000 \"" + name + "\"\n";
}

}  // namespace

using InstallOnLayout = Install;

TEST_F(InstallOnLayout, PartitionsAreFoundByTheirExactName)
{
    // A factory-fresh camera: a refusal comes before the gate could store the device's identity.
    fresh();
    // The extra devices' contents, whichever cases list them.
    for (int n = EXTRA_FIRST; n < EXTRA_FIRST + EXTRA_COUNT; ++n)
        qvtest::write_file(cam + "/dev/mtd" + std::to_string(n), pattern(2 << 20, n));
    ASSERT_TRUE(camera.load(cam));
    const std::string conf = *camera.file("flash.conf"), mtd = *camera.file("proc/mtd");
    const std::string fs1_line = "mtd5: 00200000 00020000 \"fs1\"\n";
    const std::string ker2_line = "mtd4: 00100000 00020000 \"ker2\"\n";
    ASSERT_NE(mtd.find(fs1_line), std::string::npos);
    ASSERT_NE(mtd.find(ker2_line), std::string::npos);
    const std::string with_loader = image.bytes();
    TestImage no_loader;
    no_loader.add(SLOT_KER, pattern(4 * PAGE, 22)).add(SLOT_FS, pattern(8 * PAGE, 23)).add(SLOT_TOOL, pattern(1000, 24));
    const std::string refused_map = "get_mtd_info faild!\nupdate ptb partition faild!\n";

    struct Case {
        const char* name;
        bool boot_loader;                // the image carries one
        std::string flash_conf, proc_mtd;
        int status;
        std::string err;                 // whole
        std::vector<int> untouched;      // devices byte-identical after; all of them when refused
    };
    const Case cases[] = {
        {"mtd0 named xker2", false, replaced(conf, "mtd0 uboot", "mtd0 xker2"),
         replaced(mtd, "\"uboot\"", "\"xker2\""), 0, "update success!\n", {UBOOT}},
        {"datafs1 and ubifs2 listed before fs1 and fs2", true,
         conf + conf_line(11, "datafs1") + conf_line(12, "ubifs2"),
         replaced(mtd, fs1_line, mtd_line(11, "datafs1") + mtd_line(12, "ubifs2") + fs1_line), 0,
         "update success!\n", {11, 12}},
        {"ker2 listed twice", true, conf + conf_line(11, "ker2"),
         replaced(mtd, ker2_line, ker2_line + mtd_line(11, "ker2")), 252,
         "Error: two MTD partitions named \"ker2\" in /proc/mtd, refusing to guess\n", {}},
        {"cfg listed twice", true, conf + conf_line(11, "cfg"), mtd + mtd_line(11, "cfg"), 252,
         "Error: two MTD partitions named \"cfg\" in /proc/mtd, refusing to guess\n", {}},
        {"ker2 missing", true, replaced(conf, "mtd4 ker2", "mtd4 kernel2"),
         replaced(mtd, "\"ker2\"", "\"kernel2\""), 252, "Error: no MTD partition named \"ker2\" in /proc/mtd\n", {}},
        {"uboot missing, the image carrying one", true, replaced(conf, "mtd0 uboot", "mtd0 spl"),
         replaced(mtd, "\"uboot\"", "\"spl\""), 252, "Error: no MTD partition named \"uboot\" in /proc/mtd\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.set_file("flash.conf", c.flash_conf);
        camera.set_file("proc/mtd", c.proc_mtd);
        // Both images hold the same kernel and root filesystem: boots_new judges either.
        camera.set_file("dev/shm/updateFM.bin", c.boot_loader ? with_loader : no_loader.bytes());
        qvtest::RunResult r = install();
        EXPECT_EQ(r.status, c.status);
        const bool refused = c.status != 0;
        EXPECT_EQ(r.err, refused ? c.err + refused_map : c.err);
        std::vector<int> same = c.untouched;
        if (refused)
            for (int n = 0; n < EXTRA_FIRST + EXTRA_COUNT; ++n)
                same.push_back(n);
        for (int n : same) {
            const std::string rel = "dev/mtd" + std::to_string(n);
            EXPECT_TRUE(qvtest::read_file(cam + "/" + rel) == *camera.file(rel)) << rel;
        }
        const Boot b = boot();
        if (refused)
            EXPECT_TRUE(boots_old(b)) << b.text;
        else
            EXPECT_TRUE(boots_new(b)) << b.text;
    }
}
