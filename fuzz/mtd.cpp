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
    std::set<std::string> allowed{cam.device("env1"), cam.device("env2"), "mnt/nand/fyi2/FYI_config.bin"};
    for (int i : {4, 6})
        if (std::string rel = rel_of(map.entries[i].dev); !rel.empty())
            allowed.insert(rel);
    cam.check_closed();
    cam.finish(allowed);
    return 0;
}
