// The judge's board with a range: the reference camera, but its boot loader sets CONFIG_ENV_RANGE
// to the whole 512 KiB partition, so a copy of 256 KiB passes over up to two bad erase blocks.
#include "boards/reference.h"

constexpr BoardDescription board_description = [] {
    BoardDescription b = reference_board;
    b.name = "judge-range";
    b.env_range = 0x80000;
    b.fallback_scratch = 0x1000000;
    return b;
}();
QV_BOARD_CHECKS(board_description);
