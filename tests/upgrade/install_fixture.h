// The whole-program install fixture: a template camera, a fresh copy for every run of
// `update-sim` in a child process, and what `camsim boot` then starts.
#pragma once

#include "sim/install_child.h"
#include "sim/sweep.h"
#include "tests/support/mtd_layout.h"
#include "tests/upgrade/upgrade_fixture.h"

#include <cerrno>
#include <cinttypes>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

using namespace upgradetest;
namespace fs = std::filesystem;

namespace {

struct Boot {
    int status = -1;
    std::string kernel, rootfs, bank;
    uint32_t kernel_crc = 0, rootfs_crc = 0;
    std::string text;
};

// A scratch folder in memory when the machine has one: these tests rebuild a camera per run.
class Scratch {
public:
    Scratch()
    {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
        std::string tmpl = base + "/qvinstall.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

class Install : public ::testing::Test {
protected:
    Scratch scratch;
    std::string tpl = scratch.path + "/template";
    std::string cam = scratch.path + "/camera";
    TestImage image;
    std::string bld = pattern(BLOCK, 21);
    Boot factory;

    void SetUp() override
    {
        ASSERT_EQ(capture([&] { return camsim_init(tpl, true); }).rc, 0);
        image.add(SLOT_BLD, bld, NEW_VERSION)
            .add(SLOT_KER, pattern(4 * PAGE, 22))
            .add(SLOT_FS, pattern(8 * PAGE, 23))
            .add(SLOT_TOOL, pattern(1000, 24));
        qvtest::write_file(tpl + "/dev/shm/updateFM.bin", image.bytes());
        fresh();
        factory = boot();
        ASSERT_EQ(factory.status, 0) << factory.text;
        ASSERT_EQ(factory.bank, "1");
    }

    // Every run starts from a fresh copy of the template camera.
    CameraTemplate camera;

    void fresh()
    {
        if (!camera.file("flash.conf")) {
            ASSERT_TRUE(camera.load(tpl));
        }
        ASSERT_TRUE(camera.restore(cam));
    }

    // Changes the template camera's layout; the runs start from it afterwards.
    void relayout(const std::function<void(std::vector<qvtest::MtdPart>&)>& change)
    {
        std::vector<qvtest::MtdPart> parts = qvtest::read_mtd_layout(tpl);
        change(parts);
        qvtest::write_mtd_layout(tpl, parts);
        camera = CameraTemplate();
        fresh();
    }

    std::string dev(int n) const { return qvtest::read_file(cam + "/dev/mtd" + std::to_string(n)); }

    // One run of `update -u` on a fresh camera, in a child process of its own. on_shell sees
    // every shell command before it runs.
    qvtest::RunResult install(const std::string& faults = "",
                              std::function<void(const std::string&)> on_shell = {})
    {
        fresh();
        if (!faults.empty())
            qvtest::write_file(cam + "/sim/faults", faults);
        const std::string out = scratch.path + "/out", err = scratch.path + "/err";
        qvtest::RunResult r;
        r.status = install_in_child(cam, out, err, std::move(on_shell));
        r.out = qvtest::read_file(out);
        r.err = qvtest::read_file(err);
        return r;
    }

    // One run of update with args on the camera as it is now, in a child process of its own.
    qvtest::RunResult update_here(const std::vector<std::string>& args)
    {
        const std::string out = scratch.path + "/out", err = scratch.path + "/err";
        qvtest::RunResult r;
        r.status = update_in_child(cam, out, err, args);
        r.out = qvtest::read_file(out);
        r.err = qvtest::read_file(err);
        return r;
    }

    Boot boot()
    {
        Output r = capture([&] { return camsim_boot(cam); });
        Boot b;
        b.status = r.rc;
        b.text = r.out + r.err;
        char part[32];
        uint32_t crc;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (sscanf(line.c_str(), "kernel %31s size %*u crc32 0x%" SCNx32, part, &crc) == 2) {
                b.kernel = part;
                b.kernel_crc = crc;
            } else if (sscanf(line.c_str(), "rootfs %31s size %*u crc32 0x%" SCNx32, part, &crc) == 2) {
                b.rootfs = part;
                b.rootfs_crc = crc;
            } else if (line.rfind("bank ", 0) == 0) {
                b.bank = line.substr(5);
            }
        }
        return b;
    }

    bool boots_old(const Boot& b) const
    {
        return b.status == 0 && b.kernel == "ker1" && b.rootfs == "fs1" && b.kernel_crc == factory.kernel_crc &&
               b.rootfs_crc == factory.rootfs_crc;
    }
    bool boots_new(const Boot& b)
    {
        return b.status == 0 && b.kernel == "ker2" && b.rootfs == "fs2" &&
               b.kernel_crc == image.entry(SLOT_KER).crc32 && b.rootfs_crc == image.entry(SLOT_FS).crc32;
    }

    std::string result_log() { return qvtest::read_file(cam + "/mnt/nand/upfw.log"); }

    // A power cut at every flash mutation of one run of update with args (see powercut_sweep);
    // QV_POWERCUT_EVERY=1 runs every single cut.
    int sweep_of(const std::vector<std::string>& args, PowerCutSweep& sweep)
    {
        const char* every = getenv("QV_POWERCUT_EVERY");
        const long stride = every && *every == '1' ? 1 : 16;
        const std::string out = scratch.path + "/out", err = scratch.path + "/err";
        const std::string runs = scratch.path + "/sweep";
        if (mkdir(runs.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        return powercut_sweep(
            tpl, runs, [&](const std::string& root) { return update_in_child(root, out, err, args); }, stride, sweep);
    }
};

inline std::string log_bytes(int code, const std::string& message)
{
    std::string a = std::to_string(code) + "\n", b = message;
    a.resize(256, '\0');
    b.resize(256, '\0');
    return a + b;
}

}  // namespace
