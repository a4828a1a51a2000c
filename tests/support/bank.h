// A simulated camera whose second bank holds firmware too: bank 1 copied into bank 2, records
// included, as an earlier install would have left it.
#pragma once

#include "tests/support/env_copy.h"
#include "tests/support/run.h"

#include <string>

namespace qvtest {

inline void install_second_bank(const std::string& root)
{
    write_file(root + "/dev/mtd4", read_file(root + "/dev/mtd3"));
    write_file(root + "/dev/mtd6", read_file(root + "/dev/mtd5"));
    for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
        std::string bytes = read_file(root + dev);
        envtest::Entries entries = envtest::parse_entries(bytes.data() + 5, env_data_size);
        std::string ker, fs;
        for (const std::string& e : entries) {
            if (e.rfind("ker1=", 0) == 0)
                ker = e;
            if (e.rfind("fs1=", 0) == 0)
                fs = e;
        }
        for (std::string& e : entries) {
            if (e.rfind("ker2=", 0) == 0)
                e = "ker2=name:ker2" + ker.substr(ker.find('\t'));
            if (e.rfind("fs2=", 0) == 0)
                e = "fs2=name:fs2" + fs.substr(fs.find('\t'));
        }
        bytes.replace(0, env_copy_size, envtest::copy_bytes(uint8_t(bytes[4]), envtest::data_area(entries)));
        write_file(root + dev, bytes);
    }
}

}  // namespace qvtest

namespace qvtest {

// Both environment copies without the variable `name`, as a factory environment that lacks it.
inline void remove_variable(const std::string& root, const std::string& name)
{
    for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
        std::string bytes = read_file(root + dev);
        envtest::Entries entries = envtest::parse_entries(bytes.data() + 5, env_data_size);
        envtest::Entries kept;
        for (const std::string& e : entries)
            if (e.rfind(name + "=", 0) != 0)
                kept.push_back(e);
        bytes.replace(0, env_copy_size, envtest::copy_bytes(uint8_t(bytes[4]), envtest::data_area(kept)));
        write_file(root + dev, bytes);
    }
}

}  // namespace qvtest
