// A camera with none of the reference camera's identification parts: every gate probe off.
#include "boards/reference.h"

constexpr BoardDescription board_description = [] {
    BoardDescription b = reference_board;
    b.name = "probes-off";
    b.eeprom_probe = false;
    b.phy_probe = false;
    b.sensor_probe = false;
    b.codec_probe = false;
    return b;
}();
QV_BOARD_CHECKS(board_description);
