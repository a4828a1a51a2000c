// The bank-switching update run.
#pragma once

// Installs the image into the bank that is not running. 0, or the run's result code.
int UPFW_run_update(const char* image_path);
// Checks every component's CRC-32, once while the image is pinned (the run skips a check done
// before it). 0, or UPFW_CRC_MISMATCH after its messages.
int upfw_verify_image(const char* image_path);

// Before anything is written: both banks' partitions, and the boot loader's when the image's
// replaces it, are listed once in /proc/mtd and of a geometry the writer takes; no partition
// name is listed twice. 0, or the code the install would end with, after the reason.
int upfw_layout_check(const char* image_path);

// The running bank (1 or 2) as the kernel command line names it; -1 when it names neither.
int get_current_bank();

// Creates a directory and every missing parent. 0, or -1.
int make_dirs(const char* path);

// 1 when path itself is a directory (a symbolic link is not followed), else 0.
int is_dir(const char* path);
