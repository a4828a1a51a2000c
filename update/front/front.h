// The update command line, the order of one run, the ResultLog and the exit status.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* UPFW_VERSION = "0.1.0.1";
constexpr const char* RESULT_LOG_PATH = "/mnt/nand/upfw.log";
constexpr size_t IMAGE_PATH_SIZE = 128;
constexpr size_t RESULT_BLOCK_SIZE = 256;

// One whole run of update; the result is the exit status (the system keeps its low 8 bits).
int upfw_main(int argc, char** argv);

// Parses the command line, carrying out the options that act at once. 0, or -1 after the
// usage text when an option failed or was not understood; the run then ends with -1.
int upfw_parse_args(int argc, char** argv);
void upfw_show_usage();

// --status: the running bank (kernel command line), the bank the boot texts start next, whether
// a switch is pending, and the records of each bank and of the boot loader, as one JSON object
// on one line. 0, or -1 when the environment cannot be read, after an object whose "error"
// says so: a run with --status prints JSON on standard output and nothing else.
int upfw_show_status();
void upfw_status_error(const char* text);

// --confirm: ends the trial of the running release as confirmed (raising the camera's security
// counter to the release's), or after a fallback marks the failed bank not installed. 0 (also
// when nothing is pending: nothing written), UPFW_TRIAL_NOT_RUNNING or
// UPFW_NO_BOOT_ENVIRONMENT, after one line.
int32_t upfw_confirm();
// --check: the camera against its board description, one line a requirement; writes nothing.
// 0 when every requirement is met, else UPFW_BOARD_CHECK_FAILED.
int32_t upfw_board_check();
// Before -u and -S write anything: the environment's devices, their offsets against the boot
// loader's, the range and the flash geometry, as --check has them. 0, or UPFW_BOARD_REFUSED
// after --check's failing lines and one more, on standard error.
int32_t upfw_board_refusal();
// Before an install: UPFW_TRIAL_PENDING after its line while a release is on trial, else 0.
int32_t upfw_trial_check();

// Rewrites the ResultLog: two 256-byte blocks, the code as "%d\n" and the message (which also
// goes to stderr), both zero-padded. The byte count of the second block, or -1.
int upfw_write_result(int32_t code, const char* message);

// The ResultMessages text for an update run's code, "\n" included, cut to fit size bytes.
void upfw_result_message(int32_t code, char* out, size_t size);
