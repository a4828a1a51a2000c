// The env-range board with a range of 0x60000: on 256 KiB erase blocks not a whole number of
// them, which only the flash can tell (update --check, and the install's check).
#include "boards/reference.h"

constexpr BoardDescription board_description = [] {
    BoardDescription b = reference_board;
    b.name = "env-range-odd";
    b.env[1].chip_offset = 0x200000;
    b.env_range = 0x60000;
    return b;
}();
QV_BOARD_CHECKS(board_description);
