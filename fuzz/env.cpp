// The two environment copies as found on flash, and everything that reads or edits them:
// lookups, definitions, PartitionRecords, --show, -v, the bank switch and the update run's
// editing of the boot texts.
//
// Input: a flag byte, an action byte, then pieces cut at "\n----\n": copy 0 and copy 1 as on
// flash (CRC, flag, data area; the rest of the copy padded), a name and a value.
// Flag bits: 0 both copies on NOR (else NAND), 1 and 2 give copy 0 and 1 their right CRC,
// 3 and 4 mark the first unit of env1 and env2 bad, 5 and 6 pad copy 0 and 1 with 0xFF (no
// terminator) instead of NULs.
// Action byte: the low three bits pick the action; the high five a call on an environment device
// that fails with EIO (0: none): call, device and which of its calls, from `fault_line`.
#include "fuzz/fuzz.h"

#include "sim/sim.h"
#include "tests/support/env_copy.h"
#include "update/env/env.h"
#include "update/env/env_store.h"
#include "update/upgrade/upgrade.h"

#include <cstdlib>
#include <cstring>

namespace {

enum Action { show, version, bank_switch, define, records, record_text, switch_args, install, action_count };

// One failing call on an environment device, counted from the run's start: 31 choices of call,
// device (env1, env2) and which call (first or second).
std::string fault_line(const fuzz::Camera& cam, unsigned choice)
{
    static constexpr const char* calls[] = {"open",       "read",     "write",          "lseek",
                                            "MEMGETINFO", "MEMERASE", "MEMGETBADBLOCK", "close"};
    const unsigned c = choice - 1;
    return std::string("fail ") + calls[c % 8] + " /" + cam.device(c / 8 % 2 ? "env2" : "env1") + " " +
           std::to_string(c / 16 + 1) + " EIO\n";
}

// A copy as on flash, in a buffer kept from one input to the next (it is a quarter megabyte).
const std::string& copy_on_flash(const std::string& raw, bool right_crc, bool pad_ff)
{
    static std::string copy;
    copy.assign(raw, 0, std::min<size_t>(raw.size(), env_copy_size));
    copy.resize(env_copy_size, pad_ff ? '\xFF' : '\0');
    if (right_crc) {
        uint32_t crc = crc32(0, copy.data() + 5, env_data_size);
        for (int i = 0; i < 4; ++i)
            copy[i] = char(crc >> (8 * i));
    }
    return copy;
}

// The factory flash.conf with the environment devices as the input asks.
std::string flash_conf(const std::string& factory, bool nor, bool bad0, bool bad1)
{
    std::string out;
    size_t start = 0;
    while (start < factory.size()) {
        size_t end = factory.find('\n', start);
        std::string line = factory.substr(start, end - start);
        start = end == std::string::npos ? factory.size() : end + 1;
        bool env1 = line.rfind("mtd1 ", 0) == 0, env2 = line.rfind("mtd2 ", 0) == 0;
        if ((env1 || env2) && nor)
            line = line.substr(0, line.find(' ', 5)) + " 0x80000 0x20000 1 0 nor";
        // NOR flash has no bad blocks.
        if (!nor && ((env1 && bad0) || (env2 && bad1)))
            line += " bad=0";
        out += line + "\n";
    }
    return out;
}

bool same_data(const std::string& kept)
{
    const char* d = env_store_data();
    return d ? kept.size() == env_data_size && memcmp(d, kept.data(), env_data_size) == 0 : kept.empty();
}

// What was saved must be what the next run finds: the kept copy written back in the format it
// was read, so that opening the store again picks it.
void check_reread(const char* after)
{
    static std::string kept;  // a quarter megabyte, kept from one input to the next
    const char* d = env_store_data();
    kept.assign(d ? d : "", d ? env_data_size : 0);
    env_store_release();
    // The next run's I/O works: what is checked is what this run left on flash.
    fuzz::Camera::get().remove("sim/faults");
    sim_reset();
    fuzz::check(env_store_open() == 0, "the saved environment does not open", after);
    fuzz::check(same_data(kept), "the next run finds another environment than was saved", after);
}

// Copies whose CRC is right, as the boot loader judges them.
int valid_copies(fuzz::Camera& cam, const std::string (&dev)[2])
{
    int n = 0;
    for (const std::string& d : dev) {
        const std::string& copy = cam.read(d);
        n += copy.size() >= env_copy_size && crc32(0, copy.data() + 5, env_data_size) == envtest::stored_crc(copy);
    }
    return n;
}

bool same_record(const PartitionRecord& a, const PartitionRecord& b)
{
    return strncmp(a.name, b.name, sizeof a.name) == 0 && a.size == b.size && a.ver == b.ver && a.date == b.date;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    const Action action = Action(data[1] % action_count);
    auto piece = fuzz::pieces(data + 2, size - 2, 4);
    const std::string& name = piece[2];
    const std::string& value = piece[3];

    fuzz::Camera& cam = fuzz::Camera::get();
    cam.reset();
    const std::string dev[2] = {cam.device("env1"), cam.device("env2")};
    const std::string* factory_dev[2] = {&cam.factory(dev[0]), &cam.factory(dev[1])};
    for (int c = 0; c < 2; ++c)
        cam.plant_at(dev[c], 0, copy_on_flash(piece[c], flags >> (1 + c) & 1, flags >> (5 + c) & 1));
    if (flags & 0x19)
        cam.plant("flash.conf", flash_conf(cam.factory("flash.conf"), flags & 1, flags & 8, flags & 16));
    if (data[1] >> 3)
        cam.plant("sim/faults", fault_line(cam, data[1] >> 3));
    sim_reset();

    const bool had_valid_copy = valid_copies(cam, dev) > 0;
    std::set<std::string> allowed{dev[0], dev[1]};
    const bool opened = env_store_open() == 0;
    const uint32_t id = name.empty() ? 0 : uint8_t(name[0]) % 4;
    switch (action) {
    case show:
        hs_printenv();
        show_info();
        break;
    case version:
        show_version();
        break;
    case bank_switch:
        // The switch reboots whatever its store did (0 is the reboot's status): when the store
        // could not be opened, nothing was saved and nothing opens afterwards either.
        if (switch_system(id) == 0 && opened)
            check_reread("bank switch");
        break;
    case switch_args:
        if (switch_system_args(id) == 0)
            check_reread("bank switch");
        break;
    case define: {
        const char* n = name.c_str();
        const char* v = value.c_str();
        // Reaching the copy in use alone is enough for the next run to find it.
        if (env_store_set(n, v) >= 0) {
            const char* got = env_store_get(n);
            fuzz::check(got && strcmp(got, v) == 0, "a lookup after a definition gives another value", n);
            check_reread("definition");
            got = env_store_get(n);
            fuzz::check(got && strcmp(got, v) == 0, "the next run finds another value", n);
        }
        break;
    }
    case records: {
        PartitionTable table;
        if (flprog_get_part_table(&table) != 0)
            break;
        PartitionRecord record;
        partition_record_parse(name.c_str(), &record);
        // A text that does not parse gives an empty record: nothing to store.
        if (record.name[0] == '\0' || set_firmware_info(&record) < 0 || set_boot_args(&table) < 0)
            break;
        check_reread("records");
        PartitionTable again;
        fuzz::check(flprog_get_part_table(&again) == 0, "a stored table does not read back");
        fuzz::check(strcmp(again.bootargs, table.bootargs) == 0 && strcmp(again.bootcmd, table.bootcmd) == 0,
                    "the boot texts do not read back as stored");
        // The record is read back from its partition's own variable; another variable may hold a
        // text that names this partition too.
        for (int i = 0; i < PARTITION_COUNT; ++i) {
            const PartitionRecord& r = again.records[i];
            if (partition_names[i] != std::string_view(record.name, strnlen(record.name, sizeof record.name)))
                continue;
            char stored[128], read[128];
            partition_record_format(&record, stored, sizeof stored);
            partition_record_format(&r, read, sizeof read);
            fuzz::check(same_record(r, record), "a record does not read back as stored",
                        std::string(stored) + " / " + read);
        }
        break;
    }
    case record_text: {
        PartitionRecord record, again;
        partition_record_parse(name.c_str(), &record);
        if (record.name[0] == '\0')
            break;
        char text[128];
        int n = partition_record_format(&record, text, sizeof text);
        fuzz::check(n >= 0 && n < int(sizeof text) && size_t(n) == strlen(text), "a record text does not fit");
        partition_record_parse(text, &again);
        fuzz::check(same_record(record, again), "a record does not survive its text", text);
        break;
    }
    case install: {
        cam.plant("dev/shm/updateFM.bin", fuzz::good_image());
        allowed.insert({cam.device("ker2"), cam.device("fs2")});
        if (UPFW_run_update("/dev/shm/updateFM.bin") == 0)
            check_reread("install");
        break;
    }
    case action_count:
        break;
    }

    // One failing call never costs the last valid copy: the boot loader must find an environment.
    fuzz::check(!had_valid_copy || valid_copies(cam, dev) > 0, "no valid environment copy is left");
    // The second half of each erase unit belongs to no copy: a save keeps it.
    for (int c = 0; c < 2; ++c)
        fuzz::check(cam.read(dev[c]).compare(env_copy_size, std::string::npos, *factory_dev[c], env_copy_size) == 0,
                    "a save changed the half of the unit that holds no copy", dev[c]);
    cam.check_closed();
    cam.finish(allowed);
    return 0;
}
