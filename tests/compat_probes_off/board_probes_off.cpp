// A camera with none of the reference camera's identification parts: every gate probe off.
#include "boards/board.h"

constexpr BoardDescription board_description = {
    .name = "probes-off",
    .env = {{"env1", 0, 0x100000}, {"env2", 0, 0x180000}},
    .env_size = 0x40000,
    .env_range = 0,
    .eeprom_probe = false,
    .eeprom_bus = 3,
    .eeprom_address = 0x50,
    .phy_probe = false,
    .mdio_base = 0x10050000,
    .phy_address = 4,
    .sensor_probe = false,
    .codec_probe = false,
};
QV_BOARD_CHECKS(board_description);
