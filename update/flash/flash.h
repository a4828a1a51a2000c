// Flash programming: finding the MTD device of each partition, writing a component into a
// NAND partition with bad-block skipping, and reading it back to check its CRC-32.
#pragma once

#include "common/proc_mtd.h"
#include "update/env/env.h"
#include "update/image/image.h"

#include <cstdint>
#include <mtd/mtd-user.h>

struct MtdDevice {
    char dev[32];   // "/dev/" and the device name; just "/dev/" when the partition is not listed
    char name[32];  // the partition name
    MtdLookup lookup;  // found, or missing (dev "/dev/")
};

// Indexed like partition_names.
struct MtdDeviceMap {
    MtdDevice entries[PARTITION_COUNT];
};

// One planned partition write.
struct WriteJob {
    char dev[32];
    char name[32];
    uint32_t offset;  // of the component data in the image
    uint32_t size;    // bytes of component data
    uint32_t flag;
    uint32_t addr;
    uint32_t version;
    uint32_t date;
    int32_t pad;      // pad a short last page with 0xFF instead of refusing it
};

// Whether the writer can program a partition of this geometry: NAND whose page and spare sizes
// it handles, blocks a whole number of pages.
bool nand_geometry_supported(const mtd_info_user& info);

// Fills the map from /proc/mtd, each partition by its exact name. 0, or -1 after the one-line
// reason when /proc/mtd cannot be read or lists one of the names twice. A partition that is
// not listed is no fault here: only the run knows whether it writes it (mtd_require).
int get_mtd_info(MtdDeviceMap* map);
// 0 when the map found the partition, else -1 after the one-line reason.
int mtd_require(const MtdDevice& entry);

// Whether the writer could program the partition: it opens, and its geometry is one the writer
// takes. 0, or the writer's code for it (2 to 4) after the same message.
int nand_partition_usable(const char* dev);

// Erases the job's partition and writes the component into it page by page, skipping bad
// blocks. 0, or 1 to 11.
int nand_flash_write_file(const char* image_path, const WriteJob* job);
// The same from a copy of the component read into memory and checked against expected_crc
// before anything is erased, for a partition that has no second copy: whatever happens to the
// image file meanwhile, the pages programmed are the bytes checked (and hashed, when digest is
// given). 0, 1 to 11, UPFW_HASH_MISMATCH or UPFW_HASH_FAILED.
int nand_flash_write_checked(const char* image_path, const WriteJob* job, uint32_t expected_crc,
                             const Digest* digest = nullptr);

// Drops the kernel's caches and flushes the file systems. 0, or -1.
int clean_memory();

// Reads the partition back, compares its CRC-32 with expected_crc and stores the partition's
// new record (size, version, date) in the environment; with digest, the bytes read back must
// hash to it too before the record is stored. 0, or 2, 3, 4, 8, 12 to 15, 17, UPFW_HASH_MISMATCH, UPFW_HASH_FAILED.
int nand_flash_verify_file(const WriteJob* job, uint32_t expected_crc, PartitionTable* table,
                           const Digest* digest = nullptr);
