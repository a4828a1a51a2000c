// Test support: a simulated camera's MTD layout read, changed and written back, so a test can
// lay out the flash of another camera (a partition added in front, one grown).
#pragma once

#include "tests/support/run.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

struct MtdPart {
    std::string name;
    uint64_t size = 0;
    uint32_t erasesize = 0x20000;
    std::string geometry = "2048 64 nand";  // WRITESIZE OOBSIZE TYPE as flash.conf has them
    std::string bad;                        // "bad=..." or empty
    std::string data, pages;                // dev/mtdN and sim/pages.mtdN; empty: erased
};

// The devices of the camera's flash.conf in order, with their contents.
inline std::vector<MtdPart> read_mtd_layout(const std::string& root)
{
    std::vector<MtdPart> parts;
    std::istringstream in(read_file(root + "/flash.conf"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        MtdPart p;
        std::string dev, size, erase, write, oob, type, bad;
        std::istringstream(line) >> dev >> p.name >> size >> erase >> write >> oob >> type >> bad;
        p.size = std::stoull(size, nullptr, 0);
        p.erasesize = uint32_t(std::stoul(erase, nullptr, 0));
        p.geometry = write + " " + oob + " " + type;
        p.bad = bad;
        p.data = read_file(root + "/dev/" + dev);
        p.pages = read_file(root + "/sim/pages." + dev);
        parts.push_back(p);
    }
    return parts;
}

// Writes the layout as mtd0, mtd1... in its order: flash.conf, proc/mtd, the devices and their
// programmed maps, and their offsets on the chip, end to end as camsim init lays them. What a
// device's contents do not reach is erased.
inline void write_mtd_layout(const std::string& root, const std::vector<MtdPart>& parts)
{
    std::string conf = "# mtdN NAME SIZE ERASESIZE WRITESIZE OOBSIZE TYPE [bad=I,J,...]\n";
    std::string proc = "dev:    size   erasesize  name\n";
    uint64_t chip_offset = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const MtdPart& p = parts[i];
        const std::string dev = "mtd" + std::to_string(i);
        char line[160];
        snprintf(line, sizeof line, "%s %s 0x%llx 0x%x %s%s%s\n", dev.c_str(), p.name.c_str(),
                 (unsigned long long)p.size, p.erasesize, p.geometry.c_str(), p.bad.empty() ? "" : " ",
                 p.bad.c_str());
        conf += line;
        snprintf(line, sizeof line, "%s: %08llx %08x \"%s\"\n", dev.c_str(), (unsigned long long)p.size,
                 p.erasesize, p.name.c_str());
        proc += line;
        std::string data = p.data.substr(0, p.size);
        data.resize(p.size, char(0xFF));
        write_file(root + "/dev/" + dev, data);
        // One bit a sub-page of 512 bytes, as the camera's 2048-byte pages have them.
        std::string pages = p.pages.substr(0, p.size / 512 / 8);
        pages.resize(p.size / 512 / 8, '\0');
        write_file(root + "/sim/pages." + dev, pages);
        std::filesystem::create_directories(root + "/sys/class/mtd/" + dev);
        write_file(root + "/sys/class/mtd/" + dev + "/offset", std::to_string(chip_offset) + "\n");
        chip_offset += p.size;
    }
    write_file(root + "/flash.conf", conf);
    write_file(root + "/proc/mtd", proc);
}

}  // namespace qvtest
