// The probes where the board puts them: the EEPROM on bus 5 at 0x51, the MDIO controller at
// 0x20060000 with the PHY at address 1.
#include "tests/compat/camera.h"

#include "update/compat/compat.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

using namespace compat_test;

namespace {

// An EEPROM on /dev/i2c-5 that answers at the 7-bit address given.
void eeprom_on_bus_5(const Camera& cam, const std::string& code, const char* address)
{
    qvtest::write_file(cam.path("dev/i2c-5"), code);
    qvtest::write_file(cam.path("sim/i2c-5.address"), std::string(address) + "\n");
}

struct EepromCase {
    const char* name;
    const char* address;  // where the EEPROM on bus 5 answers; nullptr: no bus 5
    std::string code;     // chipinfo_get's result
    std::string out;
    std::optional<std::string> stored;
};

void PrintTo(const EepromCase& c, std::ostream* os) { *os << c.name; }

const std::string code_k = code_with(base_code, {{11, 'K'}});

class EepromMoved : public ::testing::TestWithParam<EepromCase> {};

TEST_P(EepromMoved, ProductCodeComesFromTheBoardsBusAndAddress)
{
    const EepromCase& c = GetParam();
    // The reference camera's bus holds a code too: it must not be the one read.
    Camera cam({.chipinfo = std::nullopt, .eeprom = base_code});
    if (c.address)
        eeprom_on_bus_5(cam, code_k, c.address);
    std::array<char, 64> out{};
    int rc = -2;
    Output o = capture([&] { rc = chipinfo_get(out.data()); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(out.data()), c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(cam.env("chipinfo"), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EepromMoved,
    ::testing::Values(EepromCase{"at_its_address", "0x51", code_k, "", code_k},
                      EepromCase{"at_the_reference_address", "0x50", default_code,
                                 "dm2016 read addr 0x0 error. \n", std::nullopt},
                      EepromCase{"no_bus_5", nullptr, default_code,
                                 "Unable to open i2c bus 5!!!\ndm2016 read addr 0x0 error. \n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct PhyCase {
    const char* name;
    const char* mdio;  // sim/mdio
    std::string lines;  // the gate's PHY lines
    int code;           // for an image of 1.7.0.57, which the 8211 rule refuses
};

void PrintTo(const PhyCase& c, std::ostream* os) { *os << c.name; }

class PhyMoved : public ::testing::TestWithParam<PhyCase> {};

TEST_P(PhyMoved, GateReadsThePhyWhereTheBoardHasIt)
{
    const PhyCase& c = GetParam();
    Camera cam({.eeprom = std::nullopt, .mdio = c.mdio});
    eeprom_on_bus_5(cam, base_code, "0x51");
    const char* image = cam.write_image({.version = V(1, 7, 0, 57)});
    char message[GATE_MESSAGE_SIZE] = {};
    int code = -2;
    Output o = capture([&] { code = upfw_check_compat(image, message); });

    EXPECT_EQ(code, c.code);
    EXPECT_EQ(o.out, "\n$$$$$$ ai_val=0 \n\nversion = 1.7.0.57\n"
                     "\n$$$$$$ product=" + base_code + " \n\n"
                     "====ai_upfw_val=0======\n"
                     "====update=chipinfo=" + base_code + "======\n" + c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhyMoved,
    ::testing::Values(
        PhyCase{"controller_and_phy_there", "0x001c base=0x20060000 phy=1", "=========== new phy 8211 ======= \n", -15},
        // Nothing drives the bus at address 1: it reads all ones, the older PHY's answer here.
        PhyCase{"phy_at_another_address", "0x001c base=0x20060000 phy=4", "========= old phy 8035 ======== \n", 0},
        // The board's window is then plain memory: a read completes with nothing.
        PhyCase{"controller_at_the_reference_address", "0x001c base=0x10050000 phy=1",
                "============ get phy id = 0, use new phy 8211. \n", -15},
        PhyCase{"window_refused", "nomap", "mmap phyaddr 0x20060000 failed !\n========= old phy 8035 ======== \n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
