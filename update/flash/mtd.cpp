#include "update/flash/flash.h"

#include <cstdio>
#include <cstring>

int get_mtd_info(MtdDeviceMap* map)
{
    memset(map, 0, sizeof(*map));
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        MtdDevice& entry = map->entries[i];
        snprintf(entry.name, sizeof(entry.name), "%.*s", static_cast<int>(partition_names[i].size()),
                 partition_names[i].data());
        entry.lookup = mtd_find(entry.name, entry.dev, sizeof(entry.dev));
        // A partition listed twice or an unreadable list refuses the whole map: which device a
        // name stands for is then unknown, also for the names looked up before it.
        if (entry.lookup == MtdLookup::duplicate || entry.lookup == MtdLookup::unreadable) {
            mtd_lookup_report(entry.name, entry.lookup);
            return -1;
        }
    }
    return 0;
}

int mtd_require(const MtdDevice& entry)
{
    if (entry.lookup == MtdLookup::found)
        return 0;
    mtd_lookup_report(entry.name, entry.lookup);
    return -1;
}
