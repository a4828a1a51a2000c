// The bytes of an environment copy as the boot loader lays it out on flash, and back.
#pragma once

#include "common/crc32.h"
#include "update/env/env.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace envtest {

using Entries = std::vector<std::string>;

// The data area of a list of entries: each with its NUL, then the terminator.
inline std::string data_area(const Entries& entries)
{
    std::string d;
    for (const auto& e : entries) {
        d += e;
        d += '\0';
    }
    d += '\0';
    return d;
}

// Entries of a data area up to its terminator; empty when it has none.
inline Entries parse_entries(const char* data, size_t size)
{
    Entries out;
    size_t i = 0;
    while (i < size && data[i] != '\0') {
        size_t n = strnlen(data + i, size - i);
        if (i + n >= size)
            return {};
        out.emplace_back(data + i, n);
        i += n + 1;
    }
    return i < size ? out : Entries{};
}

inline uint32_t stored_crc(const std::string& copy)
{
    uint32_t crc = 0;
    for (int i = 0; i < 4; ++i)
        crc |= uint32_t(uint8_t(copy[i])) << (8 * i);
    return crc;
}

// The copy at `at` of a device's bytes: its entries when its CRC holds, else nothing.
inline Entries copy_at(const std::string& dev, size_t at)
{
    const std::string copy = dev.substr(at, env_copy_size);
    if (copy.size() != env_copy_size || crc32(0, copy.data() + 5, env_data_size) != stored_crc(copy))
        return {};
    return parse_entries(copy.data() + 5, env_data_size);
}

inline bool has(const Entries& e, const std::string& entry) { return std::find(e.begin(), e.end(), entry) != e.end(); }

// A whole copy (env_copy_size bytes) into `out`, whose storage is reused: CRC over the data
// area padded with NULs, flag, data.
inline void copy_bytes_into(std::string& out, uint8_t flag, const std::string& data, bool good_crc = true)
{
    out.assign(5, '\0');
    out.append(data, 0, std::min<size_t>(data.size(), env_data_size));
    out.resize(env_copy_size, '\0');
    uint32_t crc = crc32(0, out.data() + 5, env_data_size);
    if (!good_crc)
        crc ^= 0x5a5a5a5a;
    for (int i = 0; i < 4; ++i)
        out[i] = char(crc >> (8 * i));
    out[4] = char(flag);
}

inline std::string copy_bytes(uint8_t flag, const std::string& data, bool good_crc = true)
{
    std::string c;
    copy_bytes_into(c, flag, data, good_crc);
    return c;
}

// What a switch to `bank` adds after the switched boot texts: the trial of `release`
// ("BANK:VERSION") that falls back to the texts before it, in the order a first switch defines
// them (no bootlimit held yet).
inline Entries trial_entries(const std::string& release, const std::string& fallback_args,
                             const std::string& fallback_cmd)
{
    return {"upgrade_available=1",
            "bootcount=0",
            "bootlimit=3",
            "fallback_bootargs=" + fallback_args,
            "fallback_bootcmd=" + fallback_cmd,
            "trial_release=" + release,
            "altbootcmd=env export -b 0x42000000 fallback_bootargs; env import -b 0x42000009; env export -b "
            "0x42000000 fallback_bootcmd; env import -b 0x42000009; setenv upgrade_available; setenv bootcount 0; "
            "setenv trial_result failed ${trial_release}; saveenv; run bootcmd"};
}

}  // namespace envtest
