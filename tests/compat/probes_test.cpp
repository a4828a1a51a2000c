// The device probes one by one: what they return, print and store.
#include "tests/compat/camera.h"

#include "update/compat/compat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

using namespace compat_test;

namespace {

// --- ProductCode retrieval ---

struct ChipinfoCase {
    // Shown by PrintTo only. The test names come from the index (see the instantiation below).
    const char* name;
    // Sets up the environment value, the EEPROM contents and the bus for chipinfo_get.
    Device device;
    std::string code;                     // what chipinfo_get yields
    std::string out;                      // its standard output
    std::optional<std::string> env_after;  // "chipinfo" afterwards
};

// Lets gtest name the row in failure output.
void PrintTo(const ChipinfoCase& c, std::ostream* os) { *os << c.name; }

// 40 characters: the 32 of base_code and 8 more. chipinfo_get cuts it back to base_code, but the
// environment keeps all 40.
const std::string code_40 = base_code + "ABCDEFGH";

// std::nullopt in env_after means no "chipinfo" variable is left. "" means the empty variable is
// left as it was.
const std::vector<ChipinfoCase>& chipinfo_cases()
{
    // Built once as a function-local static, so ValuesIn can keep the reference.
    static const std::vector<ChipinfoCase> table = {
        {"environment first, EEPROM untouched", {.chipinfo = base_code, .eeprom = std::nullopt}, base_code, "",
         base_code},
        {"short value stays short", {.chipinfo = base_code.substr(0, 20)}, base_code.substr(0, 20), "",
         base_code.substr(0, 20)},
        {"long value cut after 32", {.chipinfo = code_40}, base_code, "", code_40},
        {"EEPROM code is stored", {.chipinfo = std::nullopt, .eeprom = code_with(base_code, {{11, 'K'}})},
         code_with(base_code, {{11, 'K'}}), "", code_with(base_code, {{11, 'K'}})},
        {"EEPROM code ends at a NUL", {.chipinfo = std::nullopt, .eeprom = base_code.substr(0, 10) + std::string(22, '\0')},
         base_code.substr(0, 10), "", base_code.substr(0, 10)},
        // An empty value is no code: the EEPROM and the default are asked as when it is missing.
        {"empty value: EEPROM code is stored", {.chipinfo = "", .eeprom = code_with(base_code, {{11, 'K'}})},
         code_with(base_code, {{11, 'K'}}), "", code_with(base_code, {{11, 'K'}})},
        {"empty value, no bus: default code", {.chipinfo = "", .eeprom = std::nullopt}, default_code,
         "Unable to open i2c bus 3!!!\ndm2016 read addr 0x0 error. \n", ""},
        {"no bus: default code, nothing stored", {.chipinfo = std::nullopt, .eeprom = std::nullopt}, default_code,
         "Unable to open i2c bus 3!!!\ndm2016 read addr 0x0 error. \n", std::nullopt},
        {"read failing at register 5: default code, nothing stored",
         {.chipinfo = std::nullopt, .eeprom = base_code.substr(0, 5)}, default_code, "dm2016 read addr 0x5 error. \n",
         std::nullopt},
    };
    // Rows cover the environment, the EEPROM with a NUL and with a failing read, an empty value
    // and the default code.
    return table;
}

// An empty fixture that hands each row to Get.
class Chipinfo : public ::testing::TestWithParam<ChipinfoCase> {};

TEST_P(Chipinfo, Get)
{
    const ChipinfoCase& c = GetParam();
    Camera cam(c.device);
    // 64 zeroed bytes, so bytes the call does not write stay 0.
    std::array<char, 64> out{};
    // -2 marks a call that never returned.
    int rc = -2;
    // chipinfo_get returns 0 in every row, even when it falls back to the default code.
    Output o = capture([&] { rc = chipinfo_get(out.data()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(out.data()), c.code);
    // Bytes 32 to 63 must stay zero: at most 32 characters are written, and code_40 ends with its
    // terminator at index 32.
    EXPECT_TRUE(std::all_of(out.begin() + 32, out.end(), [](char ch) { return ch == 0; }));
    // Only the EEPROM path prints. A code from the environment leaves standard output empty.
    EXPECT_EQ(o.out, c.out);
    // Checks what was stored, not only what was returned.
    EXPECT_EQ(cam.env("chipinfo"), c.env_after);
}

// Row names hold spaces and colons, which gtest names cannot contain, so each row is named by its
// index.
INSTANTIATE_TEST_SUITE_P(Sources, Chipinfo, ::testing::ValuesIn(chipinfo_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A failed store turns a successful EEPROM read into -1 from chipinfo_get, and chipinfo_set fails
// the same way.
TEST(ChipinfoStore, CodeThatCannotBeStoredIsAFailure)
{
    // The EEPROM answers, but the environment cannot take the code.
    Camera cam({.chipinfo = std::nullopt, .fs1 = std::nullopt, .env_unusable = true});
    // Zeroed so that any partial write ends with a terminator.
    std::array<char, 64> out{};
    int rc = 0;
    capture([&] { rc = chipinfo_get(out.data()); });
    // The code was read but could not be kept, which counts as a failure.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(chipinfo_set(base_code.c_str()), -1);
}

// Null pointers are refused with -1, and a short code is stored exactly as given.
TEST(ChipinfoStore, NullArguments)
{
    Camera cam;
    EXPECT_EQ(chipinfo_get(nullptr), -1);
    EXPECT_EQ(chipinfo_set(nullptr), -1);
    // Codes shorter than 32 characters are accepted and stored as they are.
    EXPECT_EQ(chipinfo_set("QV0123"), 0);
    EXPECT_EQ(cam.env("chipinfo"), "QV0123");
}

// --- AI type migration ---

struct MigrationCase {
    // The code character that decides whether the migration applies. '4' and 'D' migrate; 'A', '0'
    // and '5' do not.
    char pos19;
    // The AI type that ai_code puts into the code before the call.
    const char* type;
    // Library names in the camera's file system that choose the new type for "00".
    std::vector<std::string> libs;
    // The type expected after the call. It equals type when nothing migrates.
    const char* new_type;
    // When true, the rewritten code is printed once and replaces "old" in the environment.
    bool stored;  // stored and printed
};

// Names the row by its three inputs, because MigrationCase has no name field.
void PrintTo(const MigrationCase& c, std::ostream* os)
{
    *os << "position 19 '" << c.pos19 << "', type " << c.type << ", " << c.libs.size() << " libraries";
}

class Migration : public ::testing::TestWithParam<MigrationCase> {};

// The code is rewritten in place in the caller's buffer, and rc is 0 whether or not it changed.
TEST_P(Migration, RewritesStoresAndPrints)
{
    const MigrationCase& c = GetParam();
    // The code as it is before the call, built from pos19 and type.
    const std::string before = ai_code(c.pos19, c.type);
    // The environment holds another code, so a store is visible.
    Camera cam({.chipinfo = "old", .libs = c.libs});
    std::array<char, 64> code{};
    // Copied into zeroed bytes, so the code ends with a terminator that the call can rely on.
    memcpy(code.data(), before.data(), before.size());
    int rc = -2;
    // The array's own buffer is passed, so the test reads the rewritten code from code afterwards.
    Output o = capture([&] { rc = chipinfo_update_ai_type(code.data()); });

    // For a row that does not migrate, after equals before.
    const std::string after = ai_code(c.pos19, c.new_type);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(code.data()), after);
    if (c.stored) {
        // The printed line holds the new code, not the old one.
        EXPECT_EQ(o.out, "====update=chipinfo=" + after + "======\n");
        EXPECT_EQ(cam.env("chipinfo"), after);
    } else {
        EXPECT_EQ(o.out, "");
        // A row that is not stored leaves the environment and the output untouched.
        EXPECT_EQ(cam.env("chipinfo"), "old");
    }
}

// 20 becomes 1C and 30 becomes 1B under '4' or 'D'. For 00 a library chooses the type, and lprsdk
// wins over focus_reclp whatever order they are listed in. "libvinlpr.so.1" matches no row. Rows
// with '0' and 'A' are stored though unchanged; rows with '4' where nothing changes, and the '5'
// row, are not.
INSTANTIATE_TEST_SUITE_P(
    Table, Migration,
    ::testing::Values(MigrationCase{'4', "20", {}, "1C", true}, MigrationCase{'4', "30", {}, "1B", true},
                      MigrationCase{'D', "20", {}, "1C", true}, MigrationCase{'A', "20", {}, "20", true},
                      MigrationCase{'0', "30", {}, "30", true}, MigrationCase{'0', "00", {"libvinlpr.so"}, "00", true},
                      MigrationCase{'4', "00", {"libvinlpr.so"}, "1C", true},
                      MigrationCase{'4', "00", {"liblprsdk_ff_arm.so.2.0.2651"}, "1B", true},
                      MigrationCase{'4', "00", {"libfocus_reclp_lib.so"}, "10", true},
                      MigrationCase{'4', "00", {"libfocus_reclp_lib.so", "liblprsdk_ff_arm.so.2.0.2651"}, "1B", true},
                      MigrationCase{'4', "00", {"libvinlpr.so.1"}, "00", false},
                      MigrationCase{'4', "00", {}, "00", false}, MigrationCase{'4', "1A", {}, "1A", false},
                      MigrationCase{'5', "2B", {"libvinlpr.so"}, "2B", false}));

// --- EEPROM ---

TEST(Dm2016, ReadsRegistersFromTheStart)
{
    // Each byte of the string is one register, starting at address 0.
    Camera cam({.eeprom = "0123456789"});
    int fd = dm2016_open();
    ASSERT_GE(fd, 0);
    std::array<uint8_t, 6> buf{};
    // Five registers from address 3 give "34567". The sixth byte stays 0, so the buffer reads as a
    // string.
    EXPECT_EQ(dm2016_read(fd, 3, 5, buf.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), "34567");
    // A null destination is refused before the bus is used.
    EXPECT_EQ(dm2016_read(fd, 0, 1, nullptr), -1);
    EXPECT_EQ(dm2016_close(fd), 0);
}

TEST(Dm2016, FailedReadKeepsTheBytesBefore)
{
    Camera cam({.eeprom = "0123456789"});
    int fd = dm2016_open();
    std::array<uint8_t, 8> buf{};
    int rc = 0;
    // Registers 8 and 9 exist, and the third one, 10, fails.
    Output o = capture([&] { rc = dm2016_read(fd, 8, 4, buf.data()); });
    dm2016_close(fd);
    EXPECT_LT(rc, 0);
    // The failing register is printed in hex, so 10 appears as 0xa.
    EXPECT_EQ(o.out, "dm2016 read addr 0xa error. \n");
    // Bytes read before the failure stay in the buffer.
    EXPECT_EQ(buf[0], '8');
    EXPECT_EQ(buf[1], '9');
}

TEST(Dm2016, Presence)
{
    // Three cases: a bus that cannot be opened, a bus where register 0 does not answer, and a
    // one-byte EEPROM, which counts as present.
    struct {
        std::optional<std::string> bus;
        int present;
        const char* out;
    } cases[] = {
        {std::nullopt, 0, "Unable to open i2c bus 3!!!\n"},
        {"", 0, "dm2016 read addr 0x0 error. \n"},
        {"Q", 1, ""},
    };
    for (const auto& c : cases) {
        // Each case gets a new camera, so bus setups do not carry over between cases.
        Camera cam({.eeprom = c.bus});
        int present = -1;
        Output o = capture([&] { present = dm2016_is_present(); });
        EXPECT_EQ(present, c.present) << c.out;
        EXPECT_EQ(o.out, c.out);
    }
}

// --- PHY through MDIO ---

TEST(Mdio, ReadPhyIdentifier)
{
    // An id of 0x001c or 0x0000 means the 8211 in the gate. busy and nodata also read as 0, but
    // only busy prints a notice. nomap gives -1.
    struct {
        const char* word;
        int value;
        const char* out;
    } cases[] = {
        {"0x001c", 28, ""},
        {"0x0022", 34, ""},
        {"0xffff", 65535, ""},
        {"0x0000", 0, ""},
        {"busy", 0, "\n ======== mdio not ready, use new phy 8211 ===== \n"},
        {"nodata", 0, ""},
        {"nomap", -1, "mmap phyaddr 0x10050000 failed !\n"},
    };
    for (const auto& c : cases) {
        Camera cam({.mdio = c.word});
        int value = -2;
        // The same read for every case, so only the MDIO setup differs.
        Output o = capture([&] { value = mdio_read(4, 2); });
        EXPECT_EQ(value, c.value) << c.word;
        EXPECT_EQ(o.out, c.out) << c.word;
        // The window is released after each read, so a second read finds it as the first did.
        int again = -2;
        // A second read gives the same value, so the window was released after the first.
        capture([&] { again = mdio_read(4, 2); });
        EXPECT_EQ(again, c.value) << c.word;
    }
}

TEST(Mdio, NoPhysicalMemoryDevice)
{
    Camera cam({.mdio = "0x001c"});
    // Removes the file that stands for /dev/mem under the camera's root, so the open fails before
    // any mapping.
    std::filesystem::remove(cam.path("dev/mem"));
    int value = 0;
    Output o = capture([&] { value = mdio_read(4, 2); });
    // -1 here, with the open failure printed, in the same way as an unmappable window.
    EXPECT_EQ(value, -1);
    EXPECT_EQ(o.out, "Faile to open /dev/mem .\n");
}

// --- Sensor and codec files ---

TEST(SensorType, FromFile)
{
    // The last character is dropped and what is left must be the start of a name, the first match
    // winning. "imx385" becomes "imx38", which matches imx385 before imx385_lvds. "x" leaves
    // nothing, which matches imx327. Too-long text gives none.
    struct {
        std::optional<std::string> text;
        SensorType type;
    } cases[] = {
        {"imx327\n", SensorType::imx327},
        {"imx334\n", SensorType::imx334},
        {"imx385\n", SensorType::imx385},
        {"imx385_lvds\n", SensorType::imx385_lvds},
        {"imx415\n", SensorType::imx415},
        {"imx385", SensorType::imx385},    // last character dropped: "imx38"
        {"imx415x", SensorType::imx415},
        {"x", SensorType::imx327},         // nothing left: a beginning of every name
        {"imx385_lvds_x\n", SensorType::none},
        {"imx219\n", SensorType::none},
        {"", SensorType::none},
        {std::nullopt, SensorType::none},
        {std::string("imx334\n") + std::string(40, 'x'), SensorType::none},
    };
    for (const auto& c : cases) {
        // A missing file, given as std::nullopt, gives none, the same as an empty one.
        Camera cam({.sensor = c.text});
        EXPECT_EQ(sensor_type_get(), c.type) << c.text.value_or("(missing)");
    }
}

TEST(CodecType, FromFile)
{
    // Unlike the sensor file, the whole text is compared with "codec_external_8822" and must be
    // its start: "", "codec_ext" and the full name match, but a trailing newline or an extra digit
    // does not.
    struct {
        std::optional<std::string> text;
        int external;
    } cases[] = {
        {"codec_external_8822", 1},
        {"codec_external_8822\n", 0},
        {"codec_ext", 1},
        {"", 1},
        {std::nullopt, 0},
        {"codec_internal", 0},
        {"codec_external_88221", 0},
    };
    for (const auto& c : cases) {
        // A missing codec file gives 0, while an empty one gives 1.
        Camera cam({.codec = c.text});
        EXPECT_EQ(codec_is_external_8822(), c.external) << c.text.value_or("(missing)");
    }
}

// A FIFO that the application never writes is no sensor or codec file: it counts as missing
// and is not waited on.
TEST(SensorAndCodecType, FifoCountsAsMissing)
{
    // FIFOs take the place of the two files, and no writer ever opens them.
    Camera cam;
    // Both paths must be free inside the camera's root for mkfifo to succeed.
    ASSERT_EQ(mkfifo(cam.path("tmp/sensor_type").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(cam.path("tmp/codec_type").c_str(), 0644), 0);
    {
        // fired() must stay false: the check that the read did not wait on the FIFO.
        qvtest::BlockGuard guard;
        // A FIFO gives no sensor type, as a missing file does.
        EXPECT_EQ(sensor_type_get(), SensorType::none);
        EXPECT_FALSE(guard.fired());
    }
    // A new guard for the second call, since the first went out of scope with its block.
    qvtest::BlockGuard guard;
    // A FIFO gives 0, as a missing codec file does, and not the 1 that an empty file gives.
    EXPECT_EQ(codec_is_external_8822(), 0);
    EXPECT_FALSE(guard.fired());
}

}  // namespace
