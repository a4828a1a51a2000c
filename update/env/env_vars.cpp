// Variables of the boot environment and the PartitionRecords kept in them.
#include "update/env/env.h"
#include "update/env/env_store.h"

#include "common/crc32.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t not_terminated = SIZE_MAX;

// Steps over the entries of the data area. visit(entry offset) is called for each entry once
// its NUL has been found inside the area, and stops the walk by returning true. Returns the
// offset where the walk stopped (the list terminator or the visited entry), or not_terminated
// after reporting an entry that runs past the end of the area.
template <class Visit>
size_t env_walk(const char* data, Visit visit)
{
    const size_t size = env_data_bytes();
    size_t i = 0;
    for (;;) {
        if (i >= size)
            break;
        if (data[i] == '\0')
            return i;
        const size_t entry = i;
        while (i < size && data[i] != '\0')
            ++i;
        if (i >= size)
            break;
        if (visit(entry))
            return entry;
        ++i;
    }
    fprintf(stderr, "## Error: environment not terminated\n");
    return not_terminated;
}

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

const char* skip_space(const char* p)
{
    while (is_space(*p))
        ++p;
    return p;
}

// Matches a literal piece of the record text; white space in the piece matches any run of
// white space in the text, none included.
const char* match_literal(const char* p, const char* lit)
{
    for (; *lit; ++lit) {
        if (is_space(*lit)) {
            p = skip_space(p);
            continue;
        }
        if (*p != *lit)
            return nullptr;
        ++p;
    }
    return p;
}

// Up to 8 hexadecimal digits (at least one).
const char* read_hex(const char* p, uint32_t* out)
{
    p = skip_space(p);
    uint32_t v = 0;
    int n = 0;
    for (; n < 8 && isxdigit(static_cast<unsigned char>(*p)); ++n, ++p) {
        char c = char(tolower(static_cast<unsigned char>(*p)));
        v = v << 4 | uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (n == 0)
        return nullptr;
    *out = v;
    return p;
}

// An unsigned decimal number that fits 32 bits.
const char* read_dec(const char* p, uint32_t* out)
{
    p = skip_space(p);
    uint64_t v = 0;
    int n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++n, ++p) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > UINT32_MAX)
            return nullptr;
    }
    if (n == 0)
        return nullptr;
    *out = uint32_t(v);
    return p;
}

}  // namespace

const char* env_entry_match(const char* name, const char* entry)
{
    while (*name == *entry) {
        if (*name == '=')
            return entry + 1;
        if (*name == '\0')
            return nullptr;  // an entry without "=" defines nothing
        ++name;
        ++entry;
    }
    return *name == '\0' && *entry == '=' ? entry + 1 : nullptr;
}

const char* env_store_get(const char* name)
{
    const char* data = env_store_data();
    if (!data)
        return nullptr;
    const char* value = nullptr;
    env_walk(data, [&](size_t entry) {
        value = env_entry_match(name, data + entry);
        return value != nullptr;
    });
    return value;
}

const char ENV_DELETE[] = "";

namespace {

using Definition = EnvDefinition;
using Definitions = std::span<const EnvDefinition>;

// Bytes the entries of name take in the list that ends at end.
size_t entry_bytes(const char* data, size_t end, const char* name)
{
    size_t bytes = 0;
    for (size_t entry = 0; entry < end;) {
        const size_t length = strlen(data + entry) + 1;
        if (env_entry_match(name, data + entry))
            bytes += length;
        entry += length;
    }
    return bytes;
}

// Defines variables in the copy in use only, all or none: the room is checked before anything
// moves, so a definition that does not fit leaves the old entries where they were. A definition
// without a value is left out; ENV_DELETE removes the name. 0, or ENV_NOT_DEFINED after its
// message.
int env_store_define(Definitions defs)
{
    char* data = env_store_data();
    if (!data) {
        fprintf(stderr, "Error: environment not available\n");
        return ENV_NOT_DEFINED;
    }
    for (const Definition& d : defs) {
        if (*d.name == '\0' || strchr(d.name, '=')) {
            fprintf(stderr, "Error: bad variable name \"%s\"\n", d.name);
            return ENV_NOT_DEFINED;
        }
    }

    // The whole list is checked before anything moves, so that neither the removal nor the
    // end search can leave the data area.
    size_t end = env_walk(data, [](size_t) { return false; });
    if (end == not_terminated)
        return ENV_NOT_DEFINED;

    // The list after the definitions, its terminator included, must fit the area. Sizes are
    // each below the area's, so the sums cannot wrap.
    size_t needed = end + 1;
    for (const Definition& d : defs) {
        if (!d.value)
            continue;
        needed -= entry_bytes(data, end, d.name);
        if (d.value == ENV_DELETE)
            continue;
        const size_t name_len = strnlen(d.name, env_data_bytes()), value_len = strnlen(d.value, env_data_bytes());
        needed += name_len + value_len + 2;
        if (needed > env_data_bytes()) {
            fprintf(stderr, "Error: environment overflow, \"%s\" not changed\n", d.name);
            return ENV_NOT_DEFINED;
        }
    }

    env_store_changed();
    for (const Definition& d : defs) {
        if (!d.value)
            continue;
        // Every entry of the name goes: in a damaged list an older one left behind would shadow
        // the new value, since a lookup takes the first.
        size_t kept = 0;
        for (size_t entry = 0; entry < end;) {
            const size_t length = strlen(data + entry) + 1;
            if (!env_entry_match(d.name, data + entry)) {
                memmove(data + kept, data + entry, length);
                kept += length;
            }
            entry += length;
        }
        char* p = data + kept;
        if (d.value == ENV_DELETE) {
            *p = '\0';
            end = kept;
            continue;
        }
        const size_t name_len = strlen(d.name), value_len = strlen(d.value);
        memcpy(p, d.name, name_len);
        p += name_len;
        *p++ = '=';
        memcpy(p, d.value, value_len);
        p += value_len;
        *p++ = '\0';
        *p = '\0';
        end = size_t(p - data);
    }
    // The unused rest reads as erased flash, so that a save programs only the pages the list
    // takes: the rest of the copy is left erased. An empty list keeps its two NULs.
    const size_t used = end == 0 ? 2 : end + 1;
    data[used - 1] = '\0';
    memset(data + used, 0xFF, env_data_bytes() - used);
    return 0;
}

// Writes the copy in use, with its new CRC, to flash: what the save reached, after the message
// when the copy in use was not written.
int env_store_commit()
{
    env_store_set_crc(crc32(0, env_store_data(), env_data_bytes()));
    const int saved = env_store_save();
    if (saved < 0)
        fprintf(stderr, "Error: can't write fw_env to flash\n");
    return saved;
}

// Whether every variable (those with a value) already holds exactly that value and both copies
// on flash hold the environment in use: then a save would only wear the flash (a refused image
// that a web page retries, say).
bool env_store_holds(Definitions defs)
{
    if (!env_store_in_sync())
        return false;
    for (const Definition& d : defs) {
        if (!d.value)
            continue;  // not to be defined
        const char* value = env_store_get(d.name);
        if (d.value == ENV_DELETE ? value != nullptr : !value || strcmp(value, d.value) != 0)
            return false;
    }
    return true;
}

}  // namespace

int env_store_apply(Definitions defs)
{
    if (env_store_holds(defs))
        return ENV_SAVED;
    const int defined = env_store_define(defs);
    return defined != 0 ? defined : env_store_commit();
}

int env_store_set(const char* name, const char* value)
{
    const Definition def{name, value};
    const int saved = env_store_apply({&def, 1});
    return saved == ENV_NOT_DEFINED ? -1 : saved;
}

int hs_printenv()
{
    const char* data = env_store_data();
    if (!data)
        return -1;
    size_t end = env_walk(data, [&](size_t entry) {
        printf("%s\n", data + entry);
        return false;
    });
    return end == not_terminated ? -1 : 0;
}

int partition_record_format(const PartitionRecord* record, char* out, size_t out_size)
{
    return snprintf(out, out_size, "name:%.31s\tver:0x%08x\tsize:%u\tdate:0x%08x ", record->name,
                    unsigned(record->ver), unsigned(record->size), unsigned(record->date));
}

void partition_record_parse(const char* text, PartitionRecord* record)
{
    memset(record, 0, sizeof *record);
    const char* p = match_literal(text, "name:");
    if (!p)
        return;
    p = skip_space(p);
    const char* name_end = p;
    while (*name_end && !is_space(*name_end))
        ++name_end;
    // A name that does not fit is refused rather than cut into another partition's name.
    if (name_end == p || size_t(name_end - p) >= sizeof record->name)
        return;
    memcpy(record->name, p, size_t(name_end - p));
    p = name_end;

    if (!(p = match_literal(p, " ver:0x")) || !(p = read_hex(p, &record->ver)))
        return;
    if (!(p = match_literal(p, " size:")) || !(p = read_dec(p, &record->size)))
        return;
    if (!(p = match_literal(p, " date:0x")))
        return;
    read_hex(p, &record->date);
}

int flprog_get_part_table(PartitionTable* table)
{
    memset(table, 0, sizeof *table);
    if (!env_store_data())
        return -1;
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        if (const char* text = env_store_get(partition_names[i].data()))
            partition_record_parse(text, &table->records[i]);
    }
    // A boot text that does not fit is refused, never cut: a shortened kernel command line
    // must not be stored back. Both copies stay empty then, so nothing of them is stored.
    const char* args = env_store_get("bootargs");
    const char* cmd = env_store_get("bootcmd");
    if ((args && strlen(args) >= sizeof table->bootargs) ||
        (cmd && strlen(cmd) >= sizeof table->bootcmd))
        return -1;
    if (args)
        memcpy(table->bootargs, args, strlen(args) + 1);
    if (cmd)
        memcpy(table->bootcmd, cmd, strlen(cmd) + 1);
    return 0;
}

int set_firmware_info(const PartitionRecord* record)
{
    char text[128];
    partition_record_format(record, text, sizeof text);
    char name[sizeof record->name + 1];
    snprintf(name, sizeof name, "%.*s", int(sizeof record->name), record->name);
    return env_store_set(name, text);
}

int set_boot_args(const PartitionTable* table)
{
    // Both texts go to flash in one save: a power cut between two saves would leave the kernel
    // of one bank with the root filesystem of the other.
    const char* args = table->bootargs[0] != '\0' ? table->bootargs : nullptr;
    const char* cmd = table->bootcmd[0] != '\0' ? table->bootcmd : nullptr;
    if (!args && !cmd)
        return 0;
    const Definition defs[]{{"bootargs", args}, {"bootcmd", cmd}};
    return env_store_apply(defs);
}

int security_counter_parse(const char* text, uint32_t* counter)
{
    *counter = 0;
    if (!text)
        return 0;
    uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= UINT32_MAX; ++p)
        value = value * 10 + unsigned(*p - '0');
    if (p == text || *p != '\0' || value > UINT32_MAX)
        return -1;
    *counter = static_cast<uint32_t>(value);
    return 0;
}

int security_counter_get(uint32_t* counter)
{
    if (!env_store_read_from_flash()) {
        *counter = 0;
        return SECURITY_COUNTER_UNKNOWN;
    }
    return security_counter_parse(env_store_get(SECURITY_COUNTER_VARIABLE), counter);
}
