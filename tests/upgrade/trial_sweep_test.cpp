// The trial that an install starts, cut at every flash mutation of what the camera does next:
// its boots (the boot loader's saves), update --confirm, the fallback of a release that never
// confirms. Every cut must leave a camera that starts a whole bank and ends the trial.
#include "sim/install_child.h"
#include "sim/sweep.h"
#include "tests/upgrade/install_fixture.h"
#include "tests/upgrade/signing.h"

#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace {

struct TrialCase {
    const char* name;
    bool never_confirms;
    std::vector<std::string> steps;
    std::vector<long> step_mutations;
    TrialEnd end;
};

void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.name; }

class TrialPowerCut : public Install, public ::testing::WithParamInterface<TrialCase> {};

// A save of the boot loader: its copy's erase range (4 blocks) and the copy (128 pages). One
// of update: both copies, each with the 2 blocks it fills erased and the one page its list takes
// programmed (the rest of the copy is left erased).
constexpr long boot_save = 2 + 128, update_save = 2 * (2 + 1);

// The camera's security counter as update --status gives it.
std::string camera_counter(const std::string& root)
{
    const std::string out = qvtest::run(qvtest::bin("update-sim"), {"--status"}, root).out;
    const std::string key = "\"security_counter\": ";
    const size_t at = out.rfind(key);  // the camera's comes after the banks'
    return at == std::string::npos ? "none" : out.substr(at + key.size(), out.find(',', at) - at - key.size());
}

TEST_P(TrialPowerCut, EveryCutLeavesAWholeBankAndATrialThatEnds)
{
    const TrialCase& c = GetParam();
    // A signed release of counter 5 on a camera at 3: confirmed, the camera's counter is 5; fallen
    // back, it stays 3.
    const TestKey owner = make_key(scratch.path, "owner");
    fs::create_directories(tpl + "/etc/update/keys");
    fs::copy_file(owner.public_pem, tpl + "/etc/update/keys/owner.pem");
    setenv("CAMSIM_ROOT", tpl.c_str(), 1);
    sim_reset();
    ASSERT_EQ(env_store_open(), 0);
    ASSERT_GE(env_store_set(SECURITY_COUNTER_VARIABLE, "3"), 0);
    env_store_release();
    unsetenv("CAMSIM_ROOT");
    sim_reset();
    sign_image(image, owner, 5, scratch.path);
    qvtest::write_file(tpl + "/dev/shm/updateFM.bin", image.bytes());
    camera = CameraTemplate();
    fs::remove_all(cam);
    fresh();
    const std::string out = scratch.path + "/out", err = scratch.path + "/err";
    ASSERT_EQ(install_in_child(cam, out, err), 0) << qvtest::read_file(err);
    const std::string runs = scratch.path + "/trial";
    ASSERT_EQ(mkdir(runs.c_str(), 0755), 0);
    // QV_POWERCUT_EVERY=1 runs every single cut, as for the install's sweep.
    const char* every = getenv("QV_POWERCUT_EVERY");
    TrialSweep sweep;
    sweep.never_confirms = c.never_confirms;
    sweep.check = [](const std::string& root, TrialEnd end) -> std::string {
        const std::string want = end == TrialEnd::confirmed ? "5" : "3";
        const std::string counter = camera_counter(root);
        return counter == want ? "" : "the camera's security counter is " + counter + ", not " + want;
    };
    ASSERT_EQ(trial_sweep(
                  tpl, cam, runs,
                  [&](const std::string& root) { return update_in_child(root, out, err, {"--confirm"}); },
                  every && *every == '1' ? 1 : 16, sweep),
              0);

    std::string broken;
    for (const std::string& b : sweep.broken)
        broken += b + "\n";
    EXPECT_EQ(sweep.count(TrialEnd::broken), 0) << broken;
    EXPECT_EQ(sweep.bootlimit, 3);
    EXPECT_EQ(sweep.steps, c.steps);
    EXPECT_EQ(sweep.step_mutations, c.step_mutations);
    ASSERT_EQ(static_cast<long>(sweep.outcome.size()), sweep.mutations);
    // One cut cannot make a release that confirms fall back, nor confirm one that never does.
    EXPECT_EQ(sweep.count(c.end), sweep.mutations);
    EXPECT_GT(sweep.most_boots, 0);
    EXPECT_LE(sweep.most_boots, sweep.bootlimit + 1);
    trial_print_table(sweep, stdout);
    RecordProperty("cut_points", std::to_string(sweep.mutations));
    RecordProperty("sequences", std::to_string(sweep.runs));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, TrialPowerCut,
    ::testing::Values(TrialCase{"Confirms",
                                false,
                                {"boot 1", "update --confirm", "boot 2"},
                                {boot_save, update_save, 0},
                                TrialEnd::confirmed},
                      TrialCase{"NeverConfirms",
                                true,
                                {"boot 1", "boot 2", "boot 3", "boot 4", "update --confirm", "boot 5"},
                                {boot_save, boot_save, boot_save, 2 * boot_save, update_save, 0},
                                TrialEnd::fell_back}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
