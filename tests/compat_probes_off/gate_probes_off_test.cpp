// The gate on a board with every probe off: the probes' rules pass and say so, no device is
// asked, and the ProductCode's board rules still apply.
#include "tests/compat/camera.h"

#include "update/compat/compat.h"

#include <gtest/gtest.h>

#include <array>

using namespace compat_test;

namespace {

// Each probe would refuse an image of 1.7.0.10 on the reference board: an imx327 sensor, the
// PHY 8211 behind a controller that answers, the external codec, no EEPROM on the bus.
Device every_probe_refuses(std::string code)
{
    return {.chipinfo = std::move(code), .eeprom = std::nullopt, .sensor = "imx327\n",
            .codec = "codec_external_8822", .mdio = "0x001c"};
}

std::string gate_head(const std::string& version, const std::string& code)
{
    return "\n$$$$$$ ai_val=0 \n\nversion = " + version + "\n"
           "\n$$$$$$ product=" + code + " \n\n"
           "====ai_upfw_val=0======\n"
           "====update=chipinfo=" + code + "======\n";
}

const std::string off_lines = "probe sensor: off on board probes-off, rule passes\n"
                              "probe phy: off on board probes-off, rule passes\n"
                              "probe codec: off on board probes-off, rule passes\n"
                              "probe eeprom: off on board probes-off, rule passes\n";

TEST(GateProbesOff, TheirRulesPassWithALineEach)
{
    Camera cam(every_probe_refuses(base_code));
    const char* image = cam.write_image({.version = V(1, 7, 0, 10)});
    char message[GATE_MESSAGE_SIZE] = "untouched";
    int code = -2;
    Output o = capture([&] { code = upfw_check_compat(image, message); });

    EXPECT_EQ(code, 0);
    EXPECT_STREQ(message, "untouched");
    // No "new phy 8211", no i2c bus message: neither /dev/mem nor the bus was opened.
    EXPECT_EQ(o.out, gate_head("1.7.0.10", base_code) + off_lines);
    EXPECT_EQ(o.err, "");
}

TEST(GateProbesOff, BoardRulesStillApply)
{
    const std::string code_k = code_with(base_code, {{11, 'K'}});
    Camera cam(every_probe_refuses(code_k));
    const char* image = cam.write_image({.version = V(1, 7, 0, 65)});
    char message[GATE_MESSAGE_SIZE] = {};
    int code = 0;
    Output o = capture([&] { code = upfw_check_compat(image, message); });

    EXPECT_EQ(code, -15);
    EXPECT_STREQ(message, "PTZ_LPR can not support version < XX.7.0.66\n");
    EXPECT_EQ(o.out, gate_head("1.7.0.65", code_k) + off_lines);
}

// Without the EEPROM probe the bus is not read even when an EEPROM answers on it.
TEST(GateProbesOff, ProductCodeWithoutTheEepromIsTheDefault)
{
    Camera cam({.chipinfo = std::nullopt, .eeprom = code_with(base_code, {{11, 'K'}})});
    std::array<char, 64> out{};
    int rc = -2;
    Output o = capture([&] { rc = chipinfo_get(out.data()); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(out.data()), default_code);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(cam.env("chipinfo"), std::nullopt);
}

}  // namespace
