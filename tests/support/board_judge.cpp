// The reference camera as the U-Boot judge (scripts/uboot-judge.sh) runs it: U-Boot's sandbox
// has 256 MiB of memory from address 0, so the fallback's scratch lies at 0x1000000 there.
#include "boards/board.h"

constexpr BoardDescription board_description = {
    .name = "reference",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x180000}},
    .env_size = 0x40000,
    .env_range = 0,
    .fallback_scratch = 0x1000000,
    .eeprom_probe = true,
    .eeprom_bus = 3,
    .eeprom_address = 0x50,
    .phy_probe = true,
    .mdio_base = 0x10050000,
    .phy_address = 4,
    .sensor_probe = true,
    .codec_probe = true,
};
QV_BOARD_CHECKS(board_description);
