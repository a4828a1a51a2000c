// The env-range board with a range of 0x60000: on 256 KiB erase blocks not a whole number of
// them, which only the flash can tell (update --check, and the install's check).
#include "boards/board.h"

constexpr BoardDescription board_description = {
    .name = "env-range-odd",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x200000}},
    .env_size = 0x40000,
    .env_range = 0x60000,
    .fallback_scratch = 0x42000000,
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
