// The boot-text options (-C, --bootargs, --bootcmd) of one run, stored as one pair: texts that
// start the other bank are a switch under every rule of -S, a kernel of one bank with the root
// filesystem of the other is refused, and other texts are stored as they are.
#include "tests/support/bank.h"
#include "tests/upgrade/install_fixture.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace {

class BootTexts : public Install {
protected:
    static std::string args(int bank)
    {
        return "mem=64M console=ttyAMA0,115200 ubi.mtd=fs" + std::to_string(bank) +
               " root=ubi0:rootfs rootfstype=ubifs rw";
    }
    static std::string cmd(int bank)
    {
        return "nand read 0x42000000 ker" + std::to_string(bank) + " 0x80000; bootm 0x42000000";
    }

    // The template's bank 2 holds a release too; later runs start from it.
    void second_bank()
    {
        qvtest::install_second_bank(tpl);
        camera = CameraTemplate();
        fs::remove_all(cam);  // a restore puts back only what runs changed
        fresh();
    }

    void set_vars(std::initializer_list<std::pair<const char*, const char*>> vars)
    {
        setenv("CAMSIM_ROOT", cam.c_str(), 1);
        sim_reset();
        ASSERT_EQ(env_store_open(), 0);
        for (const auto& [name, value] : vars)
            ASSERT_GE(env_store_set(name, value), 0);
        env_store_release();
        unsetenv("CAMSIM_ROOT");
        sim_reset();
    }

    std::string var(const char* name)
    {
        setenv("CAMSIM_ROOT", cam.c_str(), 1);
        sim_reset();
        std::string value = "<none>";
        if (env_store_open() == 0)
            if (const char* v = env_store_get(name))
                value = v;
        env_store_release();
        unsetenv("CAMSIM_ROOT");
        sim_reset();
        return value;
    }

    std::string status() { return update_here({"--status"}).out; }
    bool on_trial(int bank) { return status().find("\"trial\": {\"bank\": " + std::to_string(bank)) != std::string::npos; }
    bool no_trial() { return status().find("\"trial\": null") != std::string::npos; }

    // The texts as the environment holds them: refused options leave them as they were.
    std::string texts() { return var("bootargs") + "|" + var("bootcmd"); }
};

// Whatever bank the texts name, each case's outcome, from the factory camera whose bank 2 holds
// a release too (bank 1 runs, no trial).
TEST_F(BootTexts, APairIsJudgedAsAWhole)
{
    second_bank();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        const char* err;  // the first line of standard error, "" for none
        int trial;        // the bank on trial afterwards, 0 for none
    } cases[] = {
        {"the same bank, another text", {"-C", args(1) + " quiet"}, 0, "", 0},
        {"the same bank, both texts", {"--bootargs", args(1), "--bootcmd", cmd(1)}, 0, "", 0},
        {"the other bank: a switch with its trial", {"-C", args(2), "--bootcmd", cmd(2)}, 0, "", 2},
        {"the other bank, the last of each kind", {"--bootcmd", cmd(1), "-C", args(2), "--bootcmd", cmd(2)}, 0, "", 2},
        {"only the root filesystem of the other bank", {"-C", args(2)}, 255,
         "Error: bootargs and bootcmd would name different banks: not stored", 0},
        {"only the kernel of the other bank", {"--bootcmd", cmd(2)}, 255,
         "Error: bootargs and bootcmd would name different banks: not stored", 0},
        {"a kernel naming both banks", {"--bootcmd", "nand read 0x42000000 ker1 0x80000; nand read 0x42000000 ker2 0x80000; bootm"},
         255, "Error: bootargs and bootcmd would name different banks: not stored", 0},
        {"no bank: a network boot", {"-C", "console=ttyAMA0 root=/dev/nfs nfsroot=10.0.0.1:/srv", "--bootcmd", "tftp 0x42000000 uImage; bootm 0x42000000"},
         0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::string before = texts();
        const qvtest::RunResult r = update_here(c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        if (c.status != 0) {
            EXPECT_EQ(texts(), before);
        }
        if (c.trial != 0)
            EXPECT_TRUE(on_trial(c.trial)) << status();
        else
            EXPECT_TRUE(no_trial()) << status();
    }
}

// The other bank by its texts, refused as -S refuses it: not installed, or below the camera's
// security counter right after -S was refused for it. The texts stay, the bank that ran boots.
TEST_F(BootTexts, TextsNamingTheOtherBankAreRefusedWhereSIsRefused)
{
    const qvtest::RunResult uninstalled = update_here({"-C", args(2), "--bootcmd", cmd(2)});
    EXPECT_EQ(uninstalled.status, 255);
    EXPECT_EQ(uninstalled.err.rfind("Error: bank 2 is not installed (no ker2 or fs2 recorded), not switched\n", 0), 0u)
        << uninstalled.err;
    EXPECT_EQ(boot().bank, "1");

    second_bank();
    set_vars({{"security_counter", "5"}, {"bank1_security_counter", "5"}});
    const qvtest::RunResult s = update_here({"-S", "2"});
    EXPECT_EQ(s.status, 255);
    const std::string refusal = "Error: bank 2 holds security counter 0, below the camera's 5: not switched\n";
    EXPECT_EQ(s.err.rfind(refusal, 0), 0u) << s.err;
    const std::string before = texts();
    const qvtest::RunResult t = update_here({"-C", args(2), "--bootcmd", cmd(2)});
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err.rfind(refusal, 0), 0u) << t.err;
    EXPECT_EQ(texts(), before);
    EXPECT_EQ(boot().bank, "1");
}

// A release that fell back, its fallback not yet acknowledged, may be started again by its
// texts as by -S: under a fresh trial, which falls back again when it does not confirm.
TEST_F(BootTexts, TheTextsOfAReleaseThatFellBackStartItUnderAFreshTrial)
{
    ASSERT_EQ(install().status, 0);
    for (int i = 0; i < 4; ++i)
        boot();
    ASSERT_EQ(var("trial_result"), "failed 2:1.7.0.80");
    ASSERT_EQ(boot().bank, "1");

    const qvtest::RunResult r = update_here({"-C", args(2), "--bootcmd", cmd(2)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(on_trial(2)) << status();
    std::vector<std::string> banks;
    for (int i = 0; i < 5; ++i)
        banks.push_back(boot().bank);
    EXPECT_EQ(banks, (std::vector<std::string>{"2", "2", "2", "1", "1"}));
}

// During a trial the texts of the way back end it as -S back does; the texts of the bank on
// trial are stored as they are.
TEST_F(BootTexts, DuringATrialTheWayBackEndsIt)
{
    ASSERT_EQ(install().status, 0);
    ASSERT_EQ(boot().bank, "2");
    const qvtest::RunResult same = update_here({"-C", args(2) + " quiet"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_TRUE(on_trial(2));
    const qvtest::RunResult back = update_here({"-C", args(1), "--bootcmd", cmd(1)});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(var("trial_result"), "failed 2:1.7.0.80");
    EXPECT_EQ(var("upgrade_available"), "<none>");
    EXPECT_EQ(boot().bank, "1");
}

// A trial whose release text is damaged: -S is refused as before, and its line names no bank
// that cannot be.
TEST_F(BootTexts, ADamagedTrialReleaseNamesNoImpossibleBank)
{
    second_bank();
    set_vars({{"upgrade_available", "1"}, {"bootcount", "1"}, {"trial_release", "2:1.7.0.256"}});
    for (const char* bank : {"1", "2"}) {
        SCOPED_TRACE(bank);
        const qvtest::RunResult r = update_here({"-S", bank});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err.rfind("Error: a release is on trial but trial_release names no bank: not switched\n", 0), 0u)
            << r.err;
    }
}

}  // namespace
