// What differs between the cameras these programs run on, fixed when they are built: the build
// links one description (QV_BOARD), the reference camera's unless a port names its own.
#pragma once

#include <cstdint>

struct BoardEnvCopy {
    const char* partition;  // its MTD partition, by the exact name /proc/mtd gives it
    uint32_t offset;        // of the copy inside that partition, at an erase block's start
    // Where the boot loader has the copy on the chip (CONFIG_ENV_OFFSET, _REDUND): the board
    // check compares it with the partition's own offset plus `offset`.
    uint64_t chip_offset;
};

struct BoardDescription {
    const char* name;
    BoardEnvCopy env[2];
    // The bytes of one copy: CRC-32, flag byte and data area (CONFIG_ENV_SIZE).
    uint32_t env_size;
    // Bytes from each copy's offset within which its erase blocks lie, bad ones passed over
    // (CONFIG_ENV_RANGE); 0, unset: env_size, as the boot loader defaults it.
    uint32_t env_range;
    // RAM the boot loader's fallback may use for a moment, before it loads the kernel (the
    // kernel's load address serves): the old boot texts pass through it as `env export -b` and
    // `env import -b` of their bytes, untouched by the command parser and its limits.
    uint32_t fallback_scratch;

    // The gate's probes. One that is off is a rule that passes, and the gate says so.
    bool eeprom_probe;      // the identification EEPROM answers
    int eeprom_bus;         // /dev/i2c-N
    uint8_t eeprom_address; // 7-bit
    bool phy_probe;         // the PHY's id through the SoC's MDIO registers in /dev/mem
    uint32_t mdio_base;     // physical address of the MDIO register window
    uint8_t phy_address;
    bool sensor_probe;      // /tmp/sensor_type, as the camera application leaves it
    bool codec_probe;       // /tmp/codec_type
};

extern const BoardDescription board_description;

// The range a copy's erase blocks lie in.
constexpr uint32_t board_env_range(const BoardDescription& b) { return b.env_range ? b.env_range : b.env_size; }

// What a build can know of a description without the flash: every board file ends with
// QV_BOARD_CHECKS(its description), defined constexpr. The erase block, which the flash decides,
// is at least 16 KiB on NAND; update --check holds the rest against the camera.
#define QV_BOARD_CHECKS(b)                                                                                    \
    static_assert((b).env_size > 5 && (b).env_size % 2048 == 0,                                               \
                  "env_size (CONFIG_ENV_SIZE) must be a whole number of 2 KiB pages and hold a variable");    \
    static_assert(board_env_range(b) >= (b).env_size, "env_range (CONFIG_ENV_RANGE) is smaller than env_size"); \
    static_assert((b).env[0].offset % 0x4000 == 0 && (b).env[1].offset % 0x4000 == 0,                         \
                  "an environment offset is not at an erase block's start (a multiple of 16 KiB at least)");  \
    static_assert((b).env_range % 0x4000 == 0, "env_range is not a whole number of erase blocks (16 KiB at least)")
