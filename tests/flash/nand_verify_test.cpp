// The read-back check on the factory camera's ker2 partition (mtd4: 8 blocks of 64 pages).
#include "common/crc32.h"
#include "tests/flash/flash_fixture.h"
#include "update/flash/flash.h"

#include <cstring>

using namespace flashtest;

namespace {

// Page size of mtd4 in bytes; page counts below round a size up by it, so 3 * PAGE + 100 takes
// four pages.
constexpr uint32_t PAGE = 2048;
// One erase block is 64 pages of PAGE. A bad block's offset in the reports is its number times
// this, so block 1 gives 0x20000.
constexpr uint32_t BLOCK = 128 * 1024;
// Bytes of 'H' that come before the component in the image file. The job's offset points past
// them, so only the payload belongs in ker2.
constexpr uint32_t LEAD = 4096;
// Version and date that the job carries. The verifier must copy both unchanged into the ker2
// variable and into record 4 of the table.
constexpr uint32_t VERSION = 0x01080203;
constexpr uint32_t DATE = 0x07EA0B1C;
// The ker2 text of the factory environment, with zero version, size and date. A refused verify
// must leave the variable exactly like this.
const char* const FACTORY_KER2 = "name:ker2\tver:0x00000000\tsize:0\tdate:0x00000000 ";

// Formats one or two 32-bit values into an 80-byte buffer through a printf format. Every format
// used in this file fits in that buffer.
std::string hex(const char* format, uint32_t a, uint32_t b = 0)
{
    char text[80];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// The two lines the verifier prints on stdout: the image length, then the CRC it computed beside
// the one it was given. For 300 pages the first line reads "image_length = 0x00096000", which is
// 614400 bytes.
std::string check_lines(uint32_t size, uint32_t crc, uint32_t expected)
{
    return hex("image_length = 0x%08x\n", size) + hex("image_crc = 0x%08x, 0x%08x\n", crc, expected);
}

// The stderr line for one skipped bad block, with its byte offset given twice in hex without a
// prefix. Block 1 gives "Bad block at 20000, 1 block(s) from 20000 will be skipped".
std::string bad_report(uint32_t block) { return hex("Bad block at %x, 1 block(s) from %x will be skipped\n", block, block); }

// Fixture on the factory camera. Tests read the partition table, build a ker2 job, write it with
// the writer, then run the verifier on the same job with the table and the expected CRC.
class NandVerify : public SimCamera {
protected:
    // Filled by read_table and handed to the verifier, which updates record 4 when it stores the
    // new record. The tests read that record afterwards.
    PartitionTable table{};
    // The component bytes of the latest job; the tests take the expected CRC over them.
    std::string payload;

    // The first test also calls this by hand once per case, with TearDown after it, so each case
    // starts on a fresh factory camera.
    void SetUp() override
    {
        SimCamera::SetUp();
        factory_camera();
    }

    // On failure the ASSERT ends only this helper. The test goes on, already marked failed.
    void read_table() { ASSERT_EQ(flprog_get_part_table(&table), 0); }

    // Each call replaces both payload and the image at /dev/shm/img, so a job must be written
    // before the next call to job(). Setting pad = 1 lets the writer fill a short last page.
    WriteJob job(uint32_t size, const char* name = "ker2")
    {
        payload = pattern(size, size % 97);
        qvtest::write_file(dir / "dev/shm/img", std::string(LEAD, 'H') + payload);
        WriteJob j{};
        snprintf(j.dev, sizeof j.dev, "/dev/mtd4");
        snprintf(j.name, sizeof j.name, "%s", name);
        j.offset = LEAD;
        j.size = size;
        j.version = VERSION;
        j.date = DATE;
        j.pad = 1;
        return j;
    }

    // Runs the writer on the image and returns its return code together with what it printed on
    // stdout and stderr.
    Output write(const WriteJob& j)
    {
        return capture([&] { return nand_flash_write_file("/dev/shm/img", &j); });
    }
    // The verifier reads the partition back and checks the CRC against crc. Only on a match does
    // it record the job in the environment and in table.
    Output verify(const WriteJob& j, uint32_t crc)
    {
        return capture([&] { return nand_flash_verify_file(&j, crc, &table); });
    }

    std::string env(const char* name)
    {
        const char* v = env_store_get(name);
        return v ? v : "<none>";
    }
    // The whole environment as hs_printenv prints it, used to compare before and after.
    std::string printenv()
    {
        return capture([] { return hs_printenv(); }).out;
    }
};

}  // namespace

TEST_F(NandVerify, ReadsBackWhatWasWrittenAndRecordsIt)
{
    // bad is the block list for mark_bad, empty for none. The one-byte case marks block 0, so its
    // single page goes to block 1.
    struct Case {
        const char* what;
        const char* bad;
        uint32_t size;
    };
    // 300 pages span five blocks of 64 pages each. Bad block 1 therefore lies inside the data, and
    // the pages from 64 on move one block further.
    const Case cases[] = {
        {"whole pages", "", 300 * PAGE},
        {"a bad block inside", "1", 300 * PAGE},
        // Images that break the layout rules: only the component's own bytes are checked.
        {"a short last page", "", 3 * PAGE + 100},
        {"one byte", "0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp already ran once before the body. Running it again for each case resets the
        // camera, and the TearDown at the end of the loop pairs with it.
        SetUp();
        // Bad blocks are marked before the table is read and before anything is written, so both
        // the writer and the verifier meet them.
        if (*c.bad)
            mark_bad(4, c.bad);
        read_table();
        WriteJob j = job(c.size);
        // The expected CRC, with seed 0, taken over the payload alone and not over the lead-in.
        uint32_t crc = crc32(0, payload.data(), payload.size());
        // Counters are taken before the write. The checks below use differences, so earlier
        // activity on mtd4 does not count.
        DevStats before = stats()["mtd4"];

        Output w = write(j);
        ASSERT_EQ(w.rc, 0) << w.err;
        Output v = verify(j, crc);
        EXPECT_EQ(v.rc, 0);
        EXPECT_EQ(v.out, check_lines(c.size, crc, crc));
        // For bad "1" the offset is 1 * BLOCK = 0x20000. The writer and the verifier each skip and
        // report that block once.
        std::string skipped = *c.bad ? bad_report(uint32_t(atoi(c.bad)) * BLOCK) : "";
        EXPECT_EQ(w.err, skipped);
        EXPECT_EQ(v.err, skipped);
        char record[128];
        // The record text: version and date as 8-digit hex, size in decimal, and one trailing
        // space.
        snprintf(record, sizeof record, "name:ker2\tver:0x%08x\tsize:%u\tdate:0x%08x ", VERSION, c.size, DATE);
        EXPECT_EQ(env("ker2"), record);
        EXPECT_STREQ(table.records[4].name, "ker2");
        EXPECT_EQ(table.records[4].size, c.size);
        EXPECT_EQ(table.records[4].ver, VERSION);
        EXPECT_EQ(table.records[4].date, DATE);

        // The design's minimum: each good block erased once, each data page programmed once
        // and read back once, nothing programmed twice or into a bad block.
        DevStats after = stats()["mtd4"];
        // Pages are rounded up: 614400 bytes gives 300, 3 * 2048 + 100 gives 4, and 1 byte gives
        // 1.
        long pages = (c.size + PAGE - 1) / PAGE;
        // Every good block of the partition is erased, whatever the image size: 8, or 7 with one
        // bad block. The one-byte image also costs 7, because its case marks block 0 bad and '0'
        // is a non-empty string.
        EXPECT_EQ(after.erased - before.erased, *c.bad ? 7 : 8);
        EXPECT_EQ(after.programmed - before.programmed, pages);
        EXPECT_EQ(after.read - before.read, pages);
        EXPECT_EQ(after.reprogrammed, before.reprogrammed);
        EXPECT_EQ(after.bad_writes, before.bad_writes);
        TearDown();
    }
}

TEST_F(NandVerify, AlteredDataIsRefusedAndNotRecorded)
{
    read_table();
    WriteJob j = job(10 * PAGE);
    uint32_t crc = crc32(0, payload.data(), payload.size());
    ASSERT_EQ(write(j).rc, 0);
    std::string dev = flash(4);
    // Page 7 lies in block 0 and no block is bad, so a byte's flash offset equals its payload
    // offset. The same bit flip in a copy of the payload therefore predicts the CRC the verifier
    // reads.
    dev[7 * PAGE + 5] ^= 0x10;
    qvtest::write_file(dev_file(4), dev);
    std::string altered = payload;
    altered[7 * PAGE + 5] ^= 0x10;

    Output v = verify(j, crc);
    // The verifier returns rc 14 and records nothing: the variable keeps its factory text and the
    // table record keeps its zero version.
    EXPECT_EQ(v.rc, 14);
    // Printing the CRC of the changed bytes next to the expected one shows that the verifier reads
    // the flash.
    EXPECT_EQ(v.out, check_lines(j.size, crc32(0, altered.data(), altered.size()), crc));
    EXPECT_EQ(v.err, "Check flash data crc failed. \n");
    EXPECT_EQ(env("ker2"), FACTORY_KER2);
    EXPECT_EQ(table.records[4].ver, 0u);
}

TEST_F(NandVerify, NameDecidesWhichRecordIsStored)
{
    // A job whose name is no partition (a boot-loader job when the environment has no uboot
    // record): the data matched, but nothing can be recorded.
    for (const char* name : {"", "ker3", "KER2"}) {
        SCOPED_TRACE(name);
        // The table is read again before each job.
        read_table();
        // Neither "ker3" nor "KER2" is a partition here. The uppercase one shows that the name
        // must match exactly, case included.
        WriteJob j = job(2 * PAGE, name);
        uint32_t crc = crc32(0, payload.data(), payload.size());
        ASSERT_EQ(write(j).rc, 0);
        // Taken after the write and before the verify, so only the verifier's effect on the
        // environment is compared.
        std::string envtext = printenv();
        Output v = verify(j, crc);
        // The data still matches, since both printed CRCs are equal, but rc 15 says that nothing
        // was recorded.
        EXPECT_EQ(v.rc, 15);
        EXPECT_EQ(v.out, check_lines(j.size, crc, crc));
        EXPECT_EQ(v.err, "Not valid image, has write img,but no update env!\n");
        EXPECT_EQ(printenv(), envtext);
    }
}

// The record of ker2 goes to the variable ker2 with ker2 in its text, whatever name the old
// text carried: a record text naming another variable must not overwrite that variable.
TEST_F(NandVerify, RecordIsStoredUnderItsPartitionsOwnName)
{
    struct Case {
        const char* old_text;
        const char* other;  // a variable the old text names, which must stay as it was
    } cases[] = {
        {"", ""},
        {"name:bootargs\tver:0x01070049\tsize:4096\tdate:0x07e5030f ", "bootargs"},
        {"name:fs2\tver:0x01070049\tsize:4096\tdate:0x07e5030f ", "fs2"},
        {"name:ker1\tver:0x01070049\tsize:4096\tdate:0x07e5030f ", "ker1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_text);
        // The old text is stored under ker2 first. The verifier must replace it, whatever name it
        // carries.
        ASSERT_EQ(env_store_set("ker2", c.old_text), 0);
        const std::string other = env(c.other);
        read_table();
        WriteJob j = job(4 * PAGE);
        uint32_t crc = crc32(0, payload.data(), payload.size());
        ASSERT_EQ(write(j).rc, 0);
        ASSERT_EQ(verify(j, crc).rc, 0);
        // Two hex calls are needed because hex takes at most two values. The 8192 is the job's 4 *
        // 2048 bytes in decimal.
        EXPECT_EQ(env("ker2"), hex("name:ker2\tver:0x%08x\tsize:8192\t", VERSION) + hex("date:0x%08x ", DATE));
        EXPECT_EQ(env(c.other), other);
        EXPECT_STREQ(table.records[4].name, "ker2");
        std::string all = printenv();
        // No line of the dump may start with "=", which would be a variable with an empty name.
        // The first line is checked separately by rfind("=", 0), which matches only at position 0.
        EXPECT_EQ(all.find("\n="), std::string::npos) << all;
        EXPECT_NE(all.rfind("=", 0), 0u) << all;
    }
}

TEST_F(NandVerify, DataRunningPastThePartitionEnd)
{
    read_table();
    // The job spans all 8 blocks, so any bad block leaves data that has nowhere to be read from.
    // Nothing is written first.
    WriteJob j = job(8 * BLOCK);  // the whole partition
    mark_bad(4, "2");
    Output v = verify(j, 0);
    // rc 13 comes when the good blocks run out before size bytes are read. Stdout stays empty, so
    // no CRC is ever compared with crc 0.
    EXPECT_EQ(v.rc, 13);
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err, bad_report(2 * BLOCK) + "Data was only partially read due to error\n");

    // With the last block bad the next query addresses the partition end, which the device refuses.
    mark_bad(4, "7");
    v = verify(j, 0);
    // rc 8 is the same code the fault table below gives for a failing MEMGETBADBLOCK.
    EXPECT_EQ(v.rc, 8);
    EXPECT_EQ(v.err, bad_report(7 * BLOCK) + "ioctl get bad block: Invalid argument\n");
    EXPECT_EQ(env("ker2"), FACTORY_KER2);
}

TEST_F(NandVerify, EveryFailingCallEndsWithItsCode)
{
    struct Fault {
        const char* faults;
        int rc;
        const char* err_end;
    };
    // Named table_ because the fixture's member table already holds the verifier's partition
    // table.
    const Fault table_[] = {
        {"fail open /dev/mtd4 1 EBUSY", 2, "open flash: Device or resource busy\n"},
        {"fail MEMGETINFO /dev/mtd4 1 EIO", 3, "MEMGETINFO: Input/output error\n"},
        {"fail MEMGETBADBLOCK /dev/mtd4 1 EIO", 8, "ioctl get bad block: Input/output error\n"},
        {"fail pread /dev/mtd4 1 EIO", 12, "pread mtd: Input/output error\n"},
        {"fail MEMERASE /dev/mtd1 1+ EIO\nfail MEMERASE /dev/mtd2 1+ EIO", 17, "set firmware info  faild!\n"},
    };
    read_table();
    // One good write comes first; each fault then applies only to the verify runs that follow.
    WriteJob j = job(3 * PAGE);
    uint32_t crc = crc32(0, payload.data(), payload.size());
    ASSERT_EQ(write(j).rc, 0);
    for (const Fault& f : table_) {
        SCOPED_TRACE(f.faults);
        set_faults(std::string(f.faults) + "\n");
        Output v = verify(j, crc);
        EXPECT_EQ(v.rc, f.rc);
        std::string end = f.err_end;
        // Guards the substr below, which would throw on an err shorter than end.
        ASSERT_GE(v.err.size(), end.size()) << v.err;
        EXPECT_EQ(v.err.substr(v.err.size() - end.size()), end);
        // Only the last fault, MEMERASE failing on both environment devices, comes after the CRC
        // check. Its stdout holds the matching CRC lines and its stderr may carry earlier lines,
        // so only the ending of stderr is compared.
        if (f.rc != 17) {
            EXPECT_EQ(v.err, end);
        } else {
            EXPECT_EQ(v.out, check_lines(j.size, crc, crc));
        }
    }
}
