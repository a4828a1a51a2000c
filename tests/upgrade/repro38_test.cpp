// Issue 38's reproductions on the simulated camera, written against the interfaces the tree had
// before the change: built on that tree (88eb9fb) each of these fails; here each passes.
#include "sim/internal.h"
#include "tests/support/env_copy.h"
#include "tests/support/mtd_layout.h"
#include "tests/upgrade/install_fixture.h"

#include <algorithm>

using envtest::copy_at;
using envtest::has;

namespace {



class Repro38 : public Install {};

// Item 1: 256 KiB blocks, a 1 MiB range, env1's first block bad: the boot loader keeps env1 at
// 0x40000, the next good block.
TEST_F(Repro38, Item1ACopyGoesToTheNextGoodEraseBlock)
{
    relayout([](std::vector<qvtest::MtdPart>& parts) {
        for (int n : {1, 2}) {
            parts[size_t(n)].size = 0x100000;
            parts[size_t(n)].erasesize = 0x40000;
        }
        parts[1].bad = "bad=0";
    });
    qvtest::RunResult r = qvtest::run(qvtest::bin("update-sim-env-range"), {"-D", "3"}, cam);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(copy_at(dev(1), 0x40000), "bootdelay=3")) << "env1's copy is not at 0x40000";
}

// Item 2: a bad block at env2's start; --status answers from env1, -u is refused in its own words.
TEST_F(Repro38, Item2OneUnreadableCopyHidesNothing)
{
    qvtest::set_bad_blocks(cam + "/flash.conf", 2, "0");
    qvtest::RunResult r = update_here({"--status"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    r = update_here({"-u"});
    EXPECT_NE(r.status, 240) << r.err;  // not the gate's "Can't read chipinfo."
}

// Item 2: a bad block inside env2's copy: --check says so.
TEST_F(Repro38, Item2ABadBlockInsideACopyFailsTheCheck)
{
    qvtest::set_bad_blocks(cam + "/flash.conf", 2, "1");
    qvtest::RunResult r = update_here({"--check"});
    EXPECT_NE(r.out.find("FAIL  environment range of env2"), std::string::npos) << r.out;
}

// Item 4: no fs1 record: the refusal names it.
TEST_F(Repro38, Item4AMissingRecordIsNamed)
{
    for (const char* d : {"/dev/mtd1", "/dev/mtd2"}) {
        std::string bytes = qvtest::read_file(cam + d);
        envtest::Entries kept;
        for (const std::string& e : envtest::parse_entries(bytes.data() + 5, env_data_size))
            if (e.rfind("fs1=", 0) != 0)
                kept.push_back(e);
        bytes.replace(0, env_copy_size, envtest::copy_bytes(uint8_t(bytes[4]), envtest::data_area(kept)));
        qvtest::write_file(cam + d, bytes);
    }
    qvtest::RunResult r = update_here({"-u"});
    EXPECT_EQ(r.status, 242);
    EXPECT_NE(r.err.find("fs1 record"), std::string::npos) << r.err;
}

// Item 5: --check fails (the copies' offsets unlike the boot loader's): -u is refused, nothing written.
TEST_F(Repro38, Item5AnInstallObeysTheBoardCheck)
{
    qvtest::write_file(cam + "/sys/class/mtd/mtd1/offset", "0\n");
    EXPECT_EQ(update_here({"--check"}).status, 228);
    qvtest::RunResult r = update_here({"-u"});
    EXPECT_EQ(r.status, 224) << r.err;
}

}  // namespace
