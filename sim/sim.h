// The simulated camera: test hooks and the operations of the camsim tool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Where the boot loader keeps its environment copies, as its build has them (U-Boot's redundant
// NAND environment): each copy of `size` bytes (CONFIG_ENV_SIZE) at an offset inside its
// partition (env1, env2), laid in the erase blocks from there, a bad block passed over, while a
// block starts within `range` bytes of the offset (CONFIG_ENV_RANGE; 0: the copy's size, the
// boot loader's default). The default is the reference camera's.
struct BootEnvLayout {
    uint64_t offset[2] = {0, 0};
    uint64_t size = 0x40000;
    uint64_t range = 0;
};

// Forgets every piece of simulated state (open descriptors, clock, fault and signal lists,
// counters of this run). The next platform call reads CAMSIM_ROOT, flash.conf, sim/faults and
// sim/signals afresh. For tests that drive the platform layer in-process.
void sim_reset();

// For tests that drive the programs in-process: hook is called with the text of every shell
// command before the camera carries it out, so a test can change the camera between two steps
// of a run. An empty hook removes it.
void sim_on_shell(std::function<void(const std::string& command)> hook);

// For tests: hook is called after every rename that the programs make, with the two paths as
// the program named them, so a test can look at a file each time it is replaced. An empty hook
// removes it; sim_reset keeps it.
void sim_on_rename(std::function<void(const std::string& from, const std::string& to)> hook);

// The NAND geometry of every device of a camera that camsim_init makes, and the size of its
// environment partitions (0: 512 KiB each).
struct CamsimGeometry {
    uint32_t page = 2048, oob = 64, block = 128 * 1024;
    uint64_t env_partition = 0;
};

// Makes a factory-fresh camera in root (created when missing), its environment copies where
// the boot loader of `env` keeps them. Returns 0, or -1 with a message on stderr.
int camsim_init(const std::string& root, bool small, const CamsimGeometry& geometry = {}, const BootEnvLayout& env = {});

// The next power-on: the boot loader picks the environment copy, counts a trial's boot (saving
// the environment), runs bootcmd or altbootcmd; prints what it did and the kernel and root
// filesystem that start, with their CRC-32, and rewrites proc/cmdline. Returns 0 when kernel and
// root filesystem are of the same bank, 1 otherwise, 2 on a camera that cannot be read, and 137
// when powercut N (> 0) cut the Nth flash mutation of the boot loader's saves.
int camsim_boot(const std::string& root, long powercut = 0, const BootEnvLayout& env = {});

// Prints the flash counters of every device since camsim init. Returns 0, or 2 on a camera
// that cannot be read.
int camsim_stats(const std::string& root);
