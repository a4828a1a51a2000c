// Every result code of update, in one place: the ResultLog holds the code, the exit status is its
// low eight bits. update(8) lists each one; a test keeps the two in step.
#pragma once

#include <cstdint>

// Codes of a run.
enum UpdateCode : int32_t {
    UPFW_SUCCESS = 0,
    UPFW_FAILED = -1,              // an image unreadable or no UpgradeImage, a refused setting, the AI mask
    UPFW_CRC_MISMATCH = -2,        // a component's CRC-32 is wrong
    UPFW_NO_BOOT_ENVIRONMENT = -4, // environment, MTD table or boot arguments unusable; a copy not in step
    UPFW_NO_KERNEL = -8,
    UPFW_NO_ROOT_FS = -9,          // none in the image, or the running bank not the stored one
    UPFW_WRONG_PLATFORM = -14,
    UPFW_DEVICE_RULE = -15,        // a sensor, PHY, codec, EEPROM, board, model or lens rule
    UPFW_NO_PRODUCT_CODE = -16,
    // Signed images: refused before anything is written.
    UPFW_NOT_SIGNED = -20,         // a key is installed and the image carries no signature
    UPFW_UNKNOWN_KEY = -21,        // signed by a key that the camera does not hold
    UPFW_BAD_SIGNATURE = -22,      // the signature or the manifest is not valid
    UPFW_HASH_MISMATCH = -23,      // a component's bytes do not hash to the signed value
    UPFW_ROLLBACK = -24,           // the image's security counter is below the camera's
    UPFW_KEY_UNREADABLE = -25,     // a key file unreadable or no key; the key folder a link, no folder, no *.pem
    // A release on trial after a switch of banks.
    UPFW_TRIAL_PENDING = -26,      // -u while a release is on trial: confirm it or go back first
    UPFW_TRIAL_NOT_RUNNING = -27,  // --confirm of a trial (or fallback) whose bank is not as it should run
    UPFW_BOARD_CHECK_FAILED = -28, // --check: the camera does not meet a requirement of its board
    UPFW_BUSY = -29,               // another run that writes holds the lock: nothing done
    UPFW_NO_PERMISSION = -30,      // a device the run needs refuses it (EACCES, EPERM): nothing written
    UPFW_HASH_FAILED = -31,        // the kernel's SHA-256 failed during the check: nothing switched
    UPFW_BOARD_REFUSED = -32,      // -u, -S: the environment's devices, layout or flash fail the board check
    UPFW_BOOT_ARGS_NOT_SAVED = 18, // the new boot arguments did not reach both copies
};

// A signed image's bytes refused: passed up as it is, never composed with a job's bits.
constexpr bool code_is_hash_refusal(int32_t code) { return code == UPFW_HASH_MISMATCH || code == UPFW_HASH_FAILED; }

// A failed partition job: its slot bit, JOB_WRITING when the writer failed, and a job code.
enum JobBit : int32_t {
    JOB_BOOT_LOADER = 0x100,
    JOB_KERNEL = 0x200,
    JOB_ROOT_FS = 0x400,
    JOB_WRITING = 0x800,
};

enum JobCode : int32_t {
    JOB_ERASE_FAILED = 1,
    JOB_OPEN_FAILED = 2,
    JOB_NO_GEOMETRY = 3,
    JOB_NOT_NAND = 4,
    JOB_IMAGE_NOT_OPENED = 5,
    JOB_NOT_ALIGNED = 6,
    JOB_TOO_LARGE = 7,
    JOB_BAD_BLOCK_QUERY = 8,
    JOB_INPUT_ERROR = 9,          // the image could not be read, or the boot loader in memory no longer matches
    JOB_PAGE_NOT_WRITTEN = 10,
    JOB_PAGE_PART_WRITTEN = 11,
    JOB_READ_BACK_FAILED = 12,
    JOB_READ_BACK_SHORT = 13,
    JOB_READ_BACK_CRC = 14,
    JOB_NO_RECORD = 15,           // no partition record for the job's name
    JOB_RECORD_NOT_SAVED = 17,
};
