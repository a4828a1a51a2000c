#include "common/proc_mtd.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t device_name_max = 26;

// The quoted name of a line and its device: false for the heading and anything malformed.
bool split_line(char* line, char** device, char** name)
{
    char* colon = strchr(line, ':');
    char* open = strchr(line, '"');
    char* close = strrchr(line, '"');
    if (!colon || !open || close == open || colon > open || size_t(colon - line) > device_name_max ||
        colon == line)
        return false;
    *colon = '\0';
    *close = '\0';
    *device = line;
    *name = open + 1;
    return true;
}

}  // namespace

MtdLookup mtd_find(const char* name, char* dev, size_t dev_size)
{
    snprintf(dev, dev_size, "/dev/");
    FILE* list = pf_fopen("/proc/mtd", "re");
    if (!list)
        return MtdLookup::unreadable;
    MtdLookup result = MtdLookup::missing;
    char line[256];
    while (fgets(line, sizeof line, list)) {
        // A last line without its newline still counts: a name listed twice must not hide there.
        const bool whole = strchr(line, '\n') != nullptr || feof(list);
        // The rest of an overlong line is no line of its own.
        if (!whole)
            for (int c = fgetc(list); c != EOF && c != '\n'; c = fgetc(list)) {
            }
        char *device, *listed;
        if (!whole || !split_line(line, &device, &listed) || strcmp(listed, name) != 0)
            continue;
        if (result == MtdLookup::found) {
            result = MtdLookup::duplicate;
            break;
        }
        result = MtdLookup::found;
        snprintf(dev, dev_size, "/dev/%s", device);
    }
    if (ferror(list)) {
        const int err = errno;
        result = MtdLookup::unreadable;
        fclose(list);
        errno = err;
    } else {
        fclose(list);
    }
    if (result != MtdLookup::found)
        snprintf(dev, dev_size, "/dev/");
    return result;
}

void mtd_lookup_report(const char* name, MtdLookup result)
{
    switch (result) {
    case MtdLookup::found:
        break;
    case MtdLookup::missing:
        fprintf(stderr, "Error: no MTD partition named \"%s\" in /proc/mtd\n", name);
        break;
    case MtdLookup::duplicate:
        fprintf(stderr, "Error: two MTD partitions named \"%s\" in /proc/mtd, refusing to guess\n", name);
        break;
    case MtdLookup::unreadable:
        fprintf(stderr, "Error: can't read /proc/mtd: %s\n", strerror(errno));
        break;
    }
}
