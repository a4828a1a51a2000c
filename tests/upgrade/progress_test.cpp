// UPDATE_PROGRESS: the line that `update -u` and `update -a` keep in a file for a reader outside
// the program, recorded at every rename that replaces it, and read by a reader polling it.
#include "sim/install_child.h"
#include "tests/upgrade/upgrade_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace upgradetest;

namespace {

const std::string PROGRESS = "/tmp/update.progress";

struct Line {
    int pct;
    std::string stage;  // with its partition, or its code for done and failed
};

struct ProgressRun {
    qvtest::RunResult r;
    std::vector<std::string> lines;  // the file's content after each rename, in order
};

bool whole_line(const std::string& text)
{
    // 100 is for done alone.
    static const std::regex form("[1-9]?[0-9] (start|check|gate|erase|write|verify|switch)( [!-~]+)?\n|"
                                 "100 done 0\n|[1-9]?[0-9] failed -?[0-9]+\n");
    return std::regex_match(text, form);
}

Line parse(const std::string& line)
{
    size_t blank = line.find(' ');
    return {atoi(line.c_str()), line.substr(blank + 1, line.size() - blank - 2)};
}

class Progress : public ::testing::Test {
protected:
    qvtest::TempDir dir;
    std::string cam = dir / "camera";
    TestImage image;
    const std::string bld = pattern(BLOCK, 41), ker = pattern(4 * PAGE, 42), fs = pattern(8 * PAGE, 43),
                      tool = pattern(1000, 44);

    void SetUp() override
    {
        image.add(SLOT_BLD, bld).add(SLOT_KER, ker).add(SLOT_FS, fs).add(SLOT_TOOL, tool);
        fresh();
    }
    void TearDown() override { unsetenv("UPDATE_PROGRESS"); }

    void fresh()
    {
        std::error_code ec;
        std::filesystem::remove_all(cam, ec);
        ASSERT_EQ(capture([&] { return camsim_init(cam, true); }).rc, 0);
        qvtest::write_file(cam + "/dev/shm/updateFM.bin", image.bytes());
    }

    std::string at(const std::string& path) const { return cam + path; }

    // update with args in a child process, UPDATE_PROGRESS naming PROGRESS when with_progress.
    ProgressRun update(const std::vector<std::string>& args, bool with_progress = true)
    {
        const std::string record = dir / "renames", out = dir / "out", err = dir / "err";
        remove(record.c_str());
        if (with_progress)
            setenv("UPDATE_PROGRESS", PROGRESS.c_str(), 1);
        else
            unsetenv("UPDATE_PROGRESS");
        // Runs in the child: each content goes to the record as its length, a blank and itself.
        sim_on_rename([&](const std::string&, const std::string& to) {
            if (to != PROGRESS)
                return;
            std::string content = qvtest::read_file(at(to));
            FILE* f = fopen(record.c_str(), "ab");
            fprintf(f, "%zu ", content.size());
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        });
        ProgressRun run;
        run.r.status = update_in_child(cam, out, err, args);
        sim_on_rename({});
        unsetenv("UPDATE_PROGRESS");
        run.r.out = qvtest::read_file(out);
        run.r.err = qvtest::read_file(err);
        std::string rec = qvtest::file_exists(record) ? qvtest::read_file(record) : "";
        for (size_t pos = 0; pos < rec.size();) {
            size_t blank = rec.find(' ', pos);
            size_t n = std::stoul(rec.substr(pos, blank - pos));
            run.lines.push_back(rec.substr(blank + 1, n));
            pos = blank + 1 + n;
        }
        return run;
    }

    int32_t logged_code() { return atoi(qvtest::read_file(at("/mnt/nand/upfw.log")).c_str()); }
};

// Every recorded content is one whole line, each differs from the one before, and the
// percentage never goes down; the stages in the order they came, with the percentage each
// started at.
std::vector<Line> check_sequence(const std::vector<std::string>& lines)
{
    std::vector<Line> stages;
    int last = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(whole_line(lines[i])) << i << ": " << lines[i];
        if (i > 0) {
            EXPECT_NE(lines[i], lines[i - 1]) << "rewritten unchanged at " << i;
        }
        Line l = parse(lines[i]);
        EXPECT_GE(l.pct, last) << lines[i];
        last = l.pct;
        if (stages.empty() || stages.back().stage != l.stage)
            stages.push_back(l);
    }
    return stages;
}

std::string describe(const std::vector<Line>& stages)
{
    std::string s;
    for (const Line& l : stages)
        s += std::to_string(l.pct) + " " + l.stage + " | ";
    return s;
}

}  // namespace

namespace {

// The stages of a successful install and the percentage each starts at: the check reads
// check_bytes, then each job's erase, write and read-back count its bytes.
std::vector<Line> expected_stages(uint64_t check_bytes, const std::vector<std::pair<std::string, uint64_t>>& jobs)
{
    uint64_t total = check_bytes, done = check_bytes;
    for (const auto& job : jobs)
        total += 3 * job.second;
    auto pct = [&] { return static_cast<int>(std::min<uint64_t>(99, done * 100 / total)); };
    std::vector<Line> expected{{0, "start"}, {0, "gate"}, {0, "check"}};
    for (const auto& [part, bytes] : jobs)
        for (const char* stage : {"erase", "write", "verify"}) {
            expected.push_back({pct(), std::string(stage) + " " + part});
            done += bytes;
        }
    expected.push_back({99, "switch"});
    expected.push_back({100, "done 0"});
    return expected;
}

}  // namespace

// One install: from 0 to "100 done 0" through every stage, each stage starting at the share of
// the bytes done before it. A boot loader that is not for this camera's series is checked but
// not written, and its share is dropped. The same run without the variable writes and prints
// the same, and leaves no file.
TEST_F(Progress, AnInstallGoesFromZeroToDoneWeightedByItsBytes)
{
    const uint64_t check = bld.size() + ker.size() + fs.size() + tool.size();
    {
        SCOPED_TRACE("a boot loader of another series");
        TestImage other;
        other.add(SLOT_BLD, bld, 0x01070180).add(SLOT_KER, ker).add(SLOT_FS, fs).add(SLOT_TOOL, tool);
        qvtest::write_file(at("/dev/shm/updateFM.bin"), other.bytes());
        ProgressRun run = update({"-u"});
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        std::vector<Line> stages = check_sequence(run.lines);
        std::vector<Line> expected = expected_stages(check, {{"ker2", ker.size()}, {"fs2", fs.size()}});
        EXPECT_EQ(describe(stages), describe(expected));
        fresh();
    }

    ProgressRun run = update({"-u"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_FALSE(run.lines.empty());
    std::vector<Line> stages = check_sequence(run.lines);
    std::vector<Line> expected =
        expected_stages(check, {{"uboot", bld.size()}, {"ker2", ker.size()}, {"fs2", fs.size()}});
    EXPECT_EQ(describe(stages), describe(expected));
    EXPECT_EQ(run.lines.back(), "100 done 0\n");
    EXPECT_EQ(qvtest::read_file(at(PROGRESS)), "100 done 0\n");
    EXPECT_FALSE(qvtest::file_exists(at(PROGRESS + ".tmp")));

    std::vector<std::string> flash;
    for (int n = 0; n <= FS2; ++n)
        flash.push_back(qvtest::read_file(at("/dev/mtd" + std::to_string(n))));
    const std::string log = qvtest::read_file(at("/mnt/nand/upfw.log"));
    fresh();
    ProgressRun plain = update({"-u"}, false);
    EXPECT_EQ(plain.r.status, run.r.status);
    EXPECT_EQ(plain.r.out, run.r.out);
    EXPECT_EQ(plain.r.err, run.r.err);
    EXPECT_TRUE(plain.lines.empty());
    EXPECT_FALSE(qvtest::file_exists(at(PROGRESS)));
    EXPECT_EQ(qvtest::read_file(at("/mnt/nand/upfw.log")), log);
    for (int n = 0; n <= FS2; ++n)
        EXPECT_TRUE(qvtest::read_file(at("/dev/mtd" + std::to_string(n))) == flash[n]) << "mtd" << n;
}

// A run that fails ends with "PERCENT failed CODE": the percentage it had reached and the code
// of its ResultLog.
TEST_F(Progress, AFailedRunEndsWithFailedAndItsCode)
{
    const uint64_t check = bld.size() + ker.size() + fs.size() + tool.size();
    const uint64_t total = check + 3 * (bld.size() + ker.size() + fs.size());
    const uint64_t third_fs_page = check + 3 * (bld.size() + ker.size()) + fs.size() + 2 * PAGE;
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string stage_before;  // the stage the run failed in
        int pct;                   // -1: whatever it had reached
        int32_t code;              // 0: the ResultLog's
    };
    const Case cases[] = {
        {"refused by the gate",
         [&] {
             TestImage old;
             old.add(SLOT_KER, ker, 0x01060050).add(SLOT_FS, fs, 0x01060050);
             qvtest::write_file(at("/dev/shm/updateFM.bin"), old.bytes());
         },
         "gate", 0, 0},
        {"a damaged component",
         [&] {
             std::string bytes = image.bytes();
             bytes.back() ^= 1;
             qvtest::write_file(at("/dev/shm/updateFM.bin"), bytes);
         },
         "check", -1, -2},
        {"the boot loader unreadable on read-back",
         [&] { qvtest::write_file(at("/sim/faults"), "fail pread /dev/mtd0 1 EIO\n"); }, "verify uboot", -1, 0x10C},
        {"the third page of fs2 not written",
         [&] { qvtest::write_file(at("/sim/faults"), "fail pwrite /dev/mtd6 3 EIO\n"); }, "write fs2",
         static_cast<int>(third_fs_page * 100 / total), 0xC0A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.setup();
        ProgressRun run = update({"-u"});
        EXPECT_NE(run.r.status, 0);
        ASSERT_GE(run.lines.size(), 2u);
        check_sequence(run.lines);
        const int32_t code = c.code != 0 ? c.code : logged_code();
        EXPECT_EQ(logged_code(), code);
        Line before = parse(run.lines[run.lines.size() - 2]);
        EXPECT_EQ(before.stage, c.stage_before);
        EXPECT_EQ(run.lines.back(), std::to_string(before.pct) + " failed " + std::to_string(code) + "\n");
        if (c.pct >= 0) {
            EXPECT_EQ(before.pct, c.pct);
        }
        EXPECT_EQ(parse(run.lines.front()).pct, 0);
    }
}

// `-a` alone: the gate, then the extraction of "cmd" by its bytes, then done. With `-u` the
// extraction comes before the install's work is known, so it stays at 0 and the install
// goes on from there.
TEST_F(Progress, AnAnalysisReportsItsGateAndExtraction)
{
    image = TestImage();
    image.add(SLOT_CMD, pattern(5 * 1024, 45)).add(SLOT_KER, ker).add(SLOT_FS, fs);
    fresh();
    ProgressRun run = update({"-a"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    check_sequence(run.lines);
    std::vector<std::string> expected{"0 start\n", "0 gate\n", "0 write\n", "20 write\n", "40 write\n", "60 write\n",
                                      "80 write\n", "99 write\n", "100 done 0\n"};
    EXPECT_EQ(run.lines, expected);

    fresh();
    run = update({"-a", "-u"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    std::vector<Line> stages = check_sequence(run.lines);
    ASSERT_GE(stages.size(), 5u);
    EXPECT_EQ(describe({stages.begin(), stages.begin() + 4}), "0 start | 0 gate | 0 write | 0 check | ");
    EXPECT_EQ(run.lines.back(), "100 done 0\n");
}

// Links and another user's file planted at the file or beside it are replaced, never written
// through.
TEST_F(Progress, PlantedNamesAreReplacedNotWrittenThrough)
{
    qvtest::write_file(at("/etc/passwd"), "root:x:0:0\n");
    qvtest::write_file(at("/etc/shadow"), "root:*:1:0\n");
    ASSERT_EQ(symlink(at("/etc/passwd").c_str(), at(PROGRESS).c_str()), 0);
    ASSERT_EQ(link(at("/etc/shadow").c_str(), at(PROGRESS + ".tmp").c_str()), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(at("/etc/shadow").c_str(), 4321, 4321), 0);
    }
    ProgressRun run = update({"-u"});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(qvtest::read_file(at("/etc/passwd")), "root:x:0:0\n");
    EXPECT_EQ(qvtest::read_file(at("/etc/shadow")), "root:*:1:0\n");
    struct stat st;
    ASSERT_EQ(lstat(at(PROGRESS).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(qvtest::read_file(at(PROGRESS)), "100 done 0\n");
}

// A reader that polls the file while an install runs in another process finds the file missing
// (before the first line) or one whole line, never part of one.
TEST_F(Progress, AReaderPollingTheFileNeverSeesPartOfALine)
{
    // Larger components, so that the reader gets many looks at a run of some length.
    image = TestImage();
    image.add(SLOT_KER, pattern(256 * PAGE, 46)).add(SLOT_FS, pattern(768 * PAGE, 47));
    fresh();
    const std::string file = at(PROGRESS), seen = dir / "seen", bad = dir / "bad";
    fflush(nullptr);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        FILE* seen_f = fopen(seen.c_str(), "w");
        FILE* bad_f = fopen(bad.c_str(), "w");
        std::string last;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) {
                if (errno != ENOENT)
                    fprintf(bad_f, "open: %d\n", errno);
                continue;
            }
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (!whole_line(text))
                fprintf(bad_f, "[%s]\n", text.c_str());
            if (text != last)
                fprintf(seen_f, "%s", text.c_str());
            last = text;
            if (text.find(" done ") != std::string::npos || text.find(" failed ") != std::string::npos)
                break;
        }
        fclose(seen_f);
        fclose(bad_f);
        _exit(0);
    }
    ProgressRun run = update({"-u"});
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(qvtest::read_file(bad), "");
    std::string seen_text = qvtest::read_file(seen);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < seen_text.size();) {
        size_t end = seen_text.find('\n', pos);
        lines.push_back(seen_text.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    ASSERT_GE(lines.size(), 2u) << seen_text;
    check_sequence(lines);
    EXPECT_EQ(lines.back(), "100 done 0\n");
    printf("the reader saw %zu of the %zu lines\n", lines.size(), run.lines.size());
}
