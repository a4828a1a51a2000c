// `update-sim -u` on simulated cameras of other NAND geometries: an SLC chip whose page the
// writer's buffers hold installs, its boot loader then starting the new bank; one whose page
// they cannot hold is refused before anything is written, the old bank still starting.
#include "tests/upgrade/install_fixture.h"

using InstallOnGeometry = Install;

TEST_F(InstallOnGeometry, SlcNandOfAnyPageTheWriterHolds)
{
    // Components that end inside a page of every geometry.
    image = TestImage();
    image.add(SLOT_BLD, pattern(3 * 4096 + 100, 41), NEW_VERSION)
        .add(SLOT_KER, pattern(5 * 4096 + 7, 42))
        .add(SLOT_FS, pattern(9 * 4096 + 1000, 43))
        .add(SLOT_TOOL, pattern(1000, 44));
    struct Case {
        const char* name;
        CamsimGeometry geometry;
        int status;
        std::string err;  // whole
    };
    const Case cases[] = {
        {"2048/128", {2048, 128, 128 * 1024}, 0, "update success!\n"},
        {"4096/224", {4096, 224, 256 * 1024}, 0, "update success!\n"},
        {"16384/1280", {16384, 1280, 256 * 1024}, 4, "Unknown flash (not normal NAND)\nErrCode(0x00000a04) \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(capture([&] { return camsim_init(tpl, true, c.geometry); }).rc, 0);
        qvtest::write_file(tpl + "/dev/shm/updateFM.bin", image.bytes());
        camera = CameraTemplate();
        fresh();
        ASSERT_TRUE(boots_old(boot()));

        qvtest::RunResult r = install();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const Boot b = boot();
        if (c.status == 0) {
            EXPECT_TRUE(boots_new(b)) << b.text;
        } else {
            EXPECT_TRUE(boots_old(b)) << b.text;
            // Refused before the gate: nothing written, not even the device's identity.
            for (int dev = 0; dev < PARTITION_COUNT; ++dev)
                EXPECT_TRUE(qvtest::read_file(cam + "/dev/mtd" + std::to_string(dev)) ==
                            *camera.file("dev/mtd" + std::to_string(dev)))
                    << dev;
        }
        // Whole pages at page boundaries: nothing programmed twice, no bad block written.
        const auto stats = parse_stats(capture([&] { return camsim_stats(cam); }).out);
        EXPECT_EQ(stats.size(), size_t(PARTITION_COUNT));
        for (const auto& [dev, s] : stats) {
            EXPECT_EQ(s.reprogrammed, 0) << dev;
            EXPECT_EQ(s.bad_writes, 0) << dev;
        }
    }
}
