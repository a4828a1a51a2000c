/*
 * Makes the reference camera the linked board description, checked when built.
 */
#include "boards/reference.h"

constexpr BoardDescription board_description = reference_board;
QV_BOARD_CHECKS(board_description);
