// Finding each partition's MTD device in /proc/mtd.
#include "tests/flash/flash_fixture.h"
#include "update/flash/flash.h"

#include <cstring>
#include <filesystem>

using namespace flashtest;

using MtdInfo = SimCamera;

TEST_F(MtdInfo, EachPartitionIsTheLineOfExactlyItsName)
{
    const std::string heading = "dev:    size   erasesize  name\n";
    // Look-alike names listed first, fs2 missing, "lorawanns" on a device whose name is as long
    // as `dev` allows, and "rsd" on one longer, which no cut name may stand for.
    const std::string listed = heading +
                               "mtd0: 00100000 00020000 \"uboot\"\n"
                               "mtd1: 00080000 00020000 \"env1\"\n"
                               "mtd2: 00080000 00020000 \"env2\"\n"
                               "mtd11: 00100000 00020000 \"xker2\"\n"
                               "mtd12: 00100000 00020000 \"ker1 \"\n"
                               "mtd3: 00800000 00020000 \"ker1\"\n"
                               "mtd4: 00800000 00020000 \"ker2\"\n"
                               "mtd13: 00100000 00020000 \"datafs1\"\n"
                               "mtd14: 00100000 00020000 \"ubifs2\"\n"
                               "mtd5: 02800000 00020000 \"fs1\"\n"
                               "mtd7: 00400000 00020000 \"cfg\"\n"
                               "mtd8: 00400000 00020000 \"oem\"\n"
                               "abcdefghijklmnopqrstuvwxyz0: 00400000 00020000 \"rsd\"\n"
                               "abcdefghijklmnopqrstuvwxyz: 00100000 00020000 \"lorawanns\"\n";
    // Expected device per partition index. "/dev/" marks a name not found: fs2 at index 6 has no
    // line, and rsd at index 9 sits on a device name one character longer than the field holds.
    const std::vector<std::string> found = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3",
                                            "/dev/mtd4", "/dev/mtd5", "/dev/",     "/dev/mtd7",
                                            "/dev/mtd8", "/dev/",     "/dev/abcdefghijklmnopqrstuvwxyz"};
    struct Case {
        const char* name;
        bool present;  // /proc/mtd, holding text
        std::string text;
        int rc;
        std::string err;
    };
    // A name listed twice is refused, even when the repeat is on a final line with no newline. A
    // missing /proc/mtd is reported with the system's error text.
    const Case cases[] = {
        {"look-alikes and a missing name", true, listed, 0, ""},
        {"a name listed twice", true, listed + "mtd15: 00400000 00020000 \"oem\"\n", -1,
         "Error: two MTD partitions named \"oem\" in /proc/mtd, refusing to guess\n"},
        {"the first name listed twice", true, heading + "mtd0: 00100000 00020000 \"uboot\"\n" +
                                                "mtd1: 00100000 00020000 \"uboot\"\n", -1,
         "Error: two MTD partitions named \"uboot\" in /proc/mtd, refusing to guess\n"},
        {"a name listed again on a last line without its newline", true,
         listed + "mtd15: 00400000 00020000 \"ker2\"", -1,
         "Error: two MTD partitions named \"ker2\" in /proc/mtd, refusing to guess\n"},
        {"no /proc/mtd", false, "", -1, "Error: can't read /proc/mtd: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed first so the "no /proc/mtd" case really finds nothing.
        std::filesystem::remove(dir / "proc/mtd");
        if (c.present)
            qvtest::write_file(dir / "proc/mtd", c.text);
        sim_reset();
        MtdDeviceMap map;
        // Filling the map with 0x5A shows that get_mtd_info clears every byte it does not write.
        memset(&map, 0x5A, sizeof map);  // whatever was there before is cleared
        Output o = capture([&] { return get_mtd_info(&map); });
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        // No shell: the list is read, not filtered by a command.
        EXPECT_FALSE(qvtest::file_exists(dir / "sim/shell.log"));
        if (c.rc != 0)
            continue;
        for (int i = 0; i < PARTITION_COUNT; ++i) {
            SCOPED_TRACE(i);
            const MtdDevice& e = map.entries[i];
            EXPECT_EQ(e.dev, found[i]);
            EXPECT_EQ(e.name, partition_names[i]);
            // Missing is the run's to judge, by whether it writes the partition.
            Output required = capture([&] { return mtd_require(e); });
            const bool missing = found[i] == "/dev/";
            EXPECT_EQ(required.rc, missing ? -1 : 0);
            EXPECT_EQ(required.err, missing ? "Error: no MTD partition named \"" + std::string(e.name) + "\" in /proc/mtd\n" : "");
            // Nothing of the old contents survives behind the texts.
            for (size_t k = strlen(e.dev); k < sizeof e.dev; ++k)
                EXPECT_EQ(e.dev[k], 0);
            for (size_t k = strlen(e.name); k < sizeof e.name; ++k)
                EXPECT_EQ(e.name[k], 0);
        }
    }
}

TEST_F(MtdInfo, MatchesTheFactoryCameraLayout)
{
    // In the factory layout, partition index i is found on /dev/mtd<i>.
    factory_camera();
    MtdDeviceMap map;
    ASSERT_EQ(capture([&] { return get_mtd_info(&map); }).rc, 0);
    for (int i = 0; i < PARTITION_COUNT; ++i)
        EXPECT_EQ(std::string(map.entries[i].dev), "/dev/mtd" + std::to_string(i));
}
