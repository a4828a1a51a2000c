// What differs between the cameras these programs run on, fixed when they are built: the build
// links one description (QV_BOARD), the reference camera's unless a port names its own.
#pragma once

#include <cstdint>

struct BoardEnvCopy {
    const char* partition;  // its MTD partition, by the exact name /proc/mtd gives it
    uint32_t offset;        // of the copy inside that partition
    // Where the boot loader has the copy on the chip (CONFIG_ENV_OFFSET, _REDUND): the board
    // check compares it with the partition's own offset plus `offset`.
    uint64_t chip_offset;
};

struct BoardDescription {
    const char* name;
    BoardEnvCopy env[2];
    // Bytes from the start of a copy's erase unit within which its units may lie, bad ones
    // passed over (CONFIG_ENV_RANGE). One erase unit: a bad unit is a failed copy.
    uint32_t env_range;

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
