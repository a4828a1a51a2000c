// The /proc/mtd text and the choice of devices: the partition map read from it, and an install
// of a good image that writes where the map says.
#include "fuzz/fuzz.h"

#include "update/env/env.h"
#include "update/flash/flash.h"
#include "update/upgrade/upgrade.h"

#include <cstring>
#include <string>
#include <vector>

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

// The lines of the text that list a partition: the device before the first colon, the name
// between the first and the last double quote, the colon before the name's quote. Only judged
// on texts of short lines without NUL bytes, where reading the file line by line is this.
struct Listed {
    std::string device, name;
};
// The text's lines, without their newlines.
std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
bool plain_text(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return false;
    for (const std::string& line : text_lines(text))
        if (line.size() > 200)
            return false;
    return true;
}
std::vector<Listed> listed_lines(const std::string& text)
{
    std::vector<Listed> lines;
    for (const std::string& line : text_lines(text)) {
        const size_t colon = line.find(':'), open = line.find('"'), close = line.rfind('"');
        if (colon == std::string::npos || open == std::string::npos || close == open || colon > open ||
            colon == 0 || colon > 26)
            continue;
        lines.push_back({line.substr(0, colon), line.substr(open + 1, close - open - 1)});
    }
    return lines;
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
    const int rc = get_mtd_info(&map);
    fuzz::check(rc == 0 || rc == -1, "neither a map nor a refusal");
    // Exactly the line of a name: a name on two lines refuses the map, one on none is missing.
    if (plain_text(text)) {
        const std::vector<Listed> lines = listed_lines(text);
        bool twice = false;
        for (int i = 0; i < PARTITION_COUNT; ++i) {
            const Listed* one = nullptr;
            int count = 0;
            for (const Listed& l : lines)
                if (l.name == partition_names[i] && ++count == 1)
                    one = &l;
            twice = twice || count > 1;
            if (rc == 0 && count < 2) {
                const std::string want = count == 1 ? "/dev/" + one->device : "/dev/";
                fuzz::check(want == map.entries[i].dev, "not the device of exactly its name", map.entries[i].dev);
                fuzz::check((map.entries[i].lookup == MtdLookup::found) == (count == 1), "found, yet listed nowhere");
            }
        }
        fuzz::check((rc == -1) == twice, twice ? "a name listed twice was taken" : "a map refused for nothing");
    }
    if (rc == 0) {
        for (int i = 0; i < PARTITION_COUNT; ++i) {
            const MtdDevice& e = map.entries[i];
            fuzz::check(memchr(e.dev, '\0', sizeof e.dev) && memchr(e.name, '\0', sizeof e.name), "an unterminated entry");
            fuzz::check(partition_names[i] == e.name, "an entry of another partition", e.name);
            fuzz::check(strncmp(e.dev, "/dev/", 5) == 0, "a device outside /dev", e.dev);
            const char* device = e.dev + 5;
            fuzz::check(strpbrk(device, ":\n") == nullptr, "a device name with the line's rest", e.dev);
            fuzz::check((*device != '\0') == (e.lookup == MtdLookup::found), "a device without its lookup", e.dev);
            if (*device)
                fuzz::check(text.find(std::string(device) + ":") != std::string::npos &&
                                text.find("\"" + std::string(e.name)) != std::string::npos,
                            "a device the text does not name", e.dev);
        }
    }

    // Writes land where the map puts the bank that is not running, and in the environment.
    cam.plant("dev/shm/updateFM.bin", fuzz::good_image());
    env_store_open();
    UPFW_run_update("/dev/shm/updateFM.bin");
    // A refused map, or a bank partition missing, stops the run before any flash write. Else the
    // environment's copies go to the devices of the lines that name env1 or env2, whatever their
    // number: any line that mentions such a name, a wider set than an exact lookup's.
    std::set<std::string> allowed{"mnt/nand/fyi2/FYI_config.bin"};
    if (rc == 0 && map.entries[4].lookup == MtdLookup::found && map.entries[6].lookup == MtdLookup::found) {
        for (const std::string& line : text_lines(text)) {
            const size_t colon = line.find(':');
            const bool names_env = line.find("\"env1\"") != std::string::npos || line.find("\"env2\"") != std::string::npos;
            const std::string rel = colon == std::string::npos ? "" : rel_of(("/dev/" + line.substr(0, colon)).c_str());
            if (names_env && !rel.empty())
                allowed.insert(rel);
        }
        for (int i : {4, 6})
            if (std::string rel = rel_of(map.entries[i].dev); !rel.empty())
                allowed.insert(rel);
    }
    cam.check_closed();
    cam.finish(allowed);
    return 0;
}
