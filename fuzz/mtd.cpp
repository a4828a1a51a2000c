// The /proc/mtd text and the choice of devices: the partition map read from it, and an install
// of a good image that writes where the map says.
#include "fuzz/fuzz.h"

#include "update/env/env.h"
#include "update/flash/flash.h"
#include "update/upgrade/upgrade.h"

#include <cstring>

namespace {

// The root-relative file of a device path, or "" when the path leaves the root's /dev. Empty
// and "." steps are dropped, since "/dev//mtd4" and "/dev/./mtd4" are /dev/mtd4.
std::string rel_of(const char* dev)
{
    std::string d = dev;
    if (d.rfind("/dev/", 0) != 0 || d.find("..") != std::string::npos)
        return "";
    std::string rel;
    for (size_t at = 1; at <= d.size();) {
        size_t end = d.find('/', at);
        if (end == std::string::npos)
            end = d.size();
        const std::string step = d.substr(at, end - at);
        if (!step.empty() && step != ".")
            rel += (rel.empty() ? "" : "/") + step;
        at = end + 1;
    }
    return rel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Camera& cam = fuzz::Camera::get();
    cam.reset();
    const std::string text(reinterpret_cast<const char*>(data), size);
    cam.plant("proc/mtd", text);

    MtdDeviceMap map;
    memset(&map, 0x5A, sizeof map);
    fuzz::check(get_mtd_info(&map) == 0, "the map was not made");
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        const MtdDevice& e = map.entries[i];
        fuzz::check(memchr(e.dev, '\0', sizeof e.dev) && memchr(e.name, '\0', sizeof e.name), "an unterminated entry");
        fuzz::check(partition_names[i] == e.name, "an entry of another partition", e.name);
        fuzz::check(strncmp(e.dev, "/dev/", 5) == 0, "a device outside /dev", e.dev);
        const char* device = e.dev + 5;
        fuzz::check(strpbrk(device, ":\n") == nullptr, "a device name with the line's rest", e.dev);
        if (*device)
            fuzz::check(text.find(device) != std::string::npos && text.find(e.name) != std::string::npos,
                        "a device the text does not name", e.dev);
    }

    // Writes land where the map puts the bank that is not running, and in the environment.
    cam.plant("dev/shm/updateFM.bin", fuzz::good_image());
    env_store_open();
    UPFW_run_update("/dev/shm/updateFM.bin");
    // The environment's copies go to the devices of the lines that name env1 or env2, whatever
    // their number: any line that mentions such a name, a wider set than an exact lookup's.
    std::set<std::string> allowed{"mnt/nand/fyi2/FYI_config.bin"};
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = line.find(':');
        const bool names_env = line.find("\"env1\"") != std::string::npos || line.find("\"env2\"") != std::string::npos;
        const std::string rel = colon == std::string::npos ? "" : rel_of(("/dev/" + line.substr(0, colon)).c_str());
        if (names_env && !rel.empty())
            allowed.insert(rel);
    }
    for (int i : {4, 6})
        if (std::string rel = rel_of(map.entries[i].dev); !rel.empty())
            allowed.insert(rel);
    cam.check_closed();
    cam.finish(allowed);
    return 0;
}
