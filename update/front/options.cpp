// The update command line: the option table, the checks of the values, and the options that
// act while they are parsed.
#include "update/front/options.h"

#include "boards/board.h"
#include "common/proc_mtd.h"
#include "update/env/env.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

RunFlags run_flags{false, false, false, false, 0, "/dev/shm/updateFM.bin"};

namespace {

// What an option does when the parser reports it.
enum class Act : uint8_t {
    help,
    version,
    show,
    upfw,
    analysis,
    list,
    system,  // switch_system with the number
    store,   // the argument (through its buffer, if any) under the option's key
    boot_text,  // bootargs or bootcmd: a run's stored as one pair, at the first of them
    delay,   // the number, 0 to 255, under the option's key
    number,  // read the number, nothing more
    status,  // the banks as JSON
    confirm, // the release on trial
    check,   // the camera against its board description
};

// Where an argument is kept before it is stored; a buffer cuts it to its length.
enum class Buf : uint8_t { none, sn, boot_text, boot_file };

struct OptionRow {
    const char* name;
    int id;  // the short letter, or a code that is no letter
    bool has_arg;
    const char* label;
    const char* help;
    Act act;
    const char* key;
    Buf buf;
    const char* failure;
};

constexpr std::array<OptionRow, 28> option_table{{
    {"help", 0, false, "", "display this help and exit", Act::help, nullptr, Buf::none, nullptr},
    {"version", 'v', false, "", "output version information and exit", Act::version, nullptr, Buf::none, nullptr},
    {"show", 2, false, "", "Show Quovera uboot information ", Act::show, nullptr, Buf::none, nullptr},
    {"upfw", 'u', false, "", "Update Quovera upgrade images", Act::upfw, nullptr, Buf::none, nullptr},
    {"analysis", 'a', false, "", "Analysis Quovera upgrade images", Act::analysis, nullptr, Buf::none, nullptr},
    {"list", 'l', false, "", "List upgrade image information", Act::list, nullptr, Buf::none, nullptr},
    {"system", 'S', true, "id", "Switch Quovera System", Act::system, nullptr, Buf::none,
     "switch system faild.\n"},
    {"sn", 'N', true, "sn", "Update Quovera uboot SN ", Act::store, "sn", Buf::sn, "update sn faild.\n"},
    {"cmdline", 'C', true, "str", "Update Quovera uboot cmdline ", Act::boot_text, "bootargs", Buf::boot_text,
     "update cmdline faild.\n"},
    {"bootargs", 3, true, "str", "Update Quovera uboot bootargs ", Act::boot_text, "bootargs", Buf::boot_text,
     "update bootargs failed. \n"},
    {"bootcmd", 4, true, "str", "Update Quovera uboot bootcmd ", Act::boot_text, "bootcmd", Buf::boot_text,
     "update bootcmd failed. \n"},
    {"delay", 'D', true, "digit", "Update Quovera uboot bootdelay ", Act::delay, "bootdelay", Buf::none,
     "update bootdelay faild.\n"},
    {"auto_boot", 6, true, "digit", "Update Quovera uboot load linux from nandflash or no ", Act::number,
     nullptr, Buf::none, nullptr},
    {"auto_dl", 5, true, "digit", "Update Quovera uboot load linux from network or no ", Act::number, nullptr,
     Buf::none, nullptr},
    {"pri_addr", 7, true, "hex", "Update Quovera uboot pri_addr ", Act::number, nullptr, Buf::none, nullptr},
    {"pri_file", 8, true, "str", "Update Quovera updated file name(32bytes) ", Act::store, "bootfile",
     Buf::boot_file, "update pri_file faild.\n"},
    {"serverip", 20, true, "ip", "Update Quovera uboot tftpd server ip ", Act::store, "serverip", Buf::none,
     "update tftpd ip address faild.\n"},
    {"eth0_mac", 'E', true, "MAC", "Update Quovera uboot eth0 MAC ", Act::store, "ethaddr", Buf::none,
     "update eth0 mac faild.\n"},
    {"eth0_ip", 22, true, "ip", "Update Quovera uboot eth0 lan ip ", Act::store, "ipaddr", Buf::none,
     "update eth0 ip address faild.\n"},
    {"eth0_mask", 23, true, "ip", "Update Quovera uboot eth0 lan mask ", Act::store, "netmask", Buf::none,
     "update eth0 netmask faild.\n"},
    {"eth0_gw", 24, true, "ip", "Update Quovera uboot eth0 lan gw ", Act::store, "gateway", Buf::none,
     "update eth0 gateway faild.\n"},
    {"wifi0_mac", 'W', true, "MAC", "Update Quovera uboot wifi0 MAC ", Act::store, "wifimac", Buf::none,
     "update wifi0 mac faild.\n"},
    {"wifi0_ip", 26, true, "ip", "Update Quovera uboot wifi0 ip ", Act::store, "wifiip", Buf::none,
     "update wifi0 ip address faild.\n"},
    {"wifi0_mask", 27, true, "ip", "Update Quovera uboot wifi0 mask", Act::store, "wifinm", Buf::none,
     "update wifi0 netmask faild.\n"},
    {"wifi0_gw", 28, true, "ip", "Update Quovera uboot wifi0 gw ", Act::store, "wifigw", Buf::none,
     "update wifi0 gateway faild.\n"},
    {"status", 29, false, "", "Print the banks and their records as JSON", Act::status, nullptr, Buf::none,
     "update status faild.\n"},
    {"confirm", 30, false, "", "Confirm the release on trial once it runs well", Act::confirm, nullptr, Buf::none,
     nullptr},
    {"check", 31, false, "", "Check this camera against its board description (writes nothing)", Act::check,
     nullptr, Buf::none, nullptr},
}};

constexpr const char* short_options = "?vualS:N:C:D:E:W:";

constexpr std::array<option, option_table.size() + 1> long_options = [] {
    std::array<option, option_table.size() + 1> opts{};
    for (size_t i = 0; i < option_table.size(); ++i)
        opts[i] = {option_table[i].name, option_table[i].has_arg ? required_argument : no_argument, nullptr,
                   option_table[i].id};
    return opts;
}();

// A run with --status printed its own JSON, an error object included.
bool status_printed;
// The boot texts the options give, the last of each kind: a pair is judged whole (a switch of
// banks obeys -S's rules), so they are stored together.
const char* given_bootargs;
const char* given_bootcmd;
bool boot_texts_stored;
// Each keeps its cut argument and a terminator.
char sn_buffer[32 + 1];
char boot_text[sizeof PartitionTable::bootargs];
char boot_file[32 + 1];

bool is_letter(int id) { return (id >= 'A' && id <= 'Z') || (id >= 'a' && id <= 'z'); }

const OptionRow* find_option(int id)
{
    for (const OptionRow& row : option_table)
        if (row.id == id)
            return &row;
    return nullptr;
}

// A number as the camera's 32-bit strtoul reads it with base 0: a magnitude beyond 32 bits
// gives the largest value (it does not wrap into a small one), a '-' negates modulo 2^32.
uint32_t read_number(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return 0;
    errno = 0;
    unsigned long long magnitude = strtoull(p, nullptr, 0);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

// A whole number in read_number's bases (decimal, 0x-hexadecimal, leading-zero octal), with
// nothing before or after it.
bool whole_number(const char* text, uint32_t* value)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    *value = v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
    return *end == '\0' && errno == 0;
}

bool is_ipv4(const char* p)
{
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return false;
        unsigned v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits)
            v = v * 10 + unsigned(*p - '0');
        if (digits == 0 || digits > 3 || v > 255)
            return false;
    }
    return *p == '\0';
}

bool is_mac(const char* p)
{
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p++ != ':')
            return false;
        if (!isxdigit(static_cast<unsigned char>(p[0])) || !isxdigit(static_cast<unsigned char>(p[1])))
            return false;
        p += 2;
    }
    return *p == '\0';
}

char* buffer_of(Buf buf, size_t* size)
{
    switch (buf) {
    case Buf::sn:
        *size = sizeof sn_buffer;
        return sn_buffer;
    case Buf::boot_text:
        *size = sizeof boot_text;
        return boot_text;
    case Buf::boot_file:
        *size = sizeof boot_file;
        return boot_file;
    case Buf::none:
        break;
    }
    *size = 0;
    return nullptr;
}

// Whether an option's value may be stored: the boot loader and the network take only what fits
// their syntax, and a text cut to its field would be another value. 0, or -1 after its line.
int check_value(const OptionRow& row, const char* arg)
{
    uint32_t delay = 0;
    if (row.act == Act::delay && !(whole_number(arg, &delay) && delay <= 255)) {
        fprintf(stderr, "Error: %s \"%s\" is not a number from 0 to 255\n", row.key, arg);
        return -1;
    }
    if (row.act != Act::store && row.act != Act::boot_text)
        return 0;
    size_t size = 0;
    if (buffer_of(row.buf, &size) && strlen(arg) >= size) {
        fprintf(stderr, "Error: %s longer than %u characters\n", row.key, unsigned(size - 1));
        return -1;
    }
    if (strcmp(row.label, "MAC") == 0 && !is_mac(arg)) {
        fprintf(stderr, "Error: %s \"%s\" is not a MAC address\n", row.key, arg);
        return -1;
    }
    if (strcmp(row.label, "ip") == 0 && !is_ipv4(arg)) {
        fprintf(stderr, "Error: %s \"%s\" is not an IPv4 address\n", row.key, arg);
        return -1;
    }
    return 0;
}

// Carries out one option that takes effect at once. 0, or non-zero when it failed.
int run_option(const OptionRow& row, const char* arg)
{
    switch (row.act) {
    case Act::help:
        printf("Quovera update version: %s\n", UPFW_VERSION);
        upfw_show_usage();
        return 0;
    case Act::version:
        show_version();
        return 0;
    case Act::show:
        show_info();
        return 0;
    case Act::upfw:
        run_flags.update = true;
        return 0;
    case Act::analysis:
        run_flags.analysis = true;
        return 0;
    case Act::list:
        run_flags.listing = true;
        return 0;
    case Act::system:
        return switch_system(read_number(arg));
    case Act::store: {
        size_t size = 0;
        if (char* buf = buffer_of(row.buf, &size)) {
            snprintf(buf, size, "%s", arg);
            arg = buf;
        }
        return env_store_set(row.key, arg) < 0 ? -1 : 0;  // the copy in use holds it
    }
    case Act::boot_text:
        if (boot_texts_stored)
            return 0;
        boot_texts_stored = true;
        return set_boot_texts(given_bootargs, given_bootcmd) < 0 ? -1 : 0;
    case Act::delay: {
        char digits[4];
        snprintf(digits, sizeof digits, "%u", read_number(arg) & 0xFFu);
        return env_store_set(row.key, digits) < 0 ? -1 : 0;
    }
    case Act::number:
        read_number(arg);
        return 0;
    case Act::status:
        status_printed = true;
        return upfw_show_status();
    case Act::confirm:
        run_flags.option_code = upfw_confirm();
        return 0;
    case Act::check:
        run_flags.option_code = upfw_board_check();
        return 0;
    }
    return 0;
}

// Whether /proc/mtd lists both environment copies: this is a camera, not a build host.
bool environment_listed()
{
    char dev[32];
    for (const BoardEnvCopy& copy : board_description.env)
        if (mtd_find(copy.partition, dev, sizeof dev) != MtdLookup::found)
            return false;
    return true;
}

// A run with --status keeps its standard output JSON: its own error object, when it printed
// none itself, in place of the usage.
void usage_after_error()
{
    if (!run_flags.status)
        upfw_show_usage();
    else if (!status_printed)
        upfw_status_error("options not understood or refused");
}

}  // namespace

RunNeeds scan_options(int argc, char** argv)
{
    RunNeeds needs{};
    run_flags.status = status_printed = false;
    optind = 0;
    opterr = 0;  // the parser reports them when the options act
    for (int id; (id = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1;) {
        const OptionRow* row = find_option(id);
        if (!row)
            continue;
        needs.switches = needs.switches || row->act == Act::system;
        switch (row->act) {
        case Act::help:
        case Act::list:
        case Act::number:
            break;
        case Act::version:  // the records beside the version, where there are any
            needs.environment = needs.environment || environment_listed();
            break;
        case Act::status:
            run_flags.status = true;
            [[fallthrough]];
        case Act::show:
            needs.environment = true;
            break;
        case Act::check:
            needs.environment = needs.probes = true;
            break;
        case Act::upfw:
            needs.install = true;
            [[fallthrough]];
        case Act::analysis:
            needs.image_work = needs.probes = true;
            [[fallthrough]];
        case Act::system:
        case Act::store:
        case Act::boot_text:
        case Act::delay:
        case Act::confirm:
            needs.environment = needs.writes = true;
            break;
        }
    }
    opterr = 1;
    return needs;
}

void upfw_show_usage()
{
    printf("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n");
    for (const OptionRow& row : option_table) {
        if (is_letter(row.id))
            printf("-%c ", row.id);
        else
            printf("   ");
        printf("--%s", row.name);
        if (row.label[0] != '\0')
            printf(" [%s]", row.label);
        printf("\t%s\n", row.help);
    }
    printf("\n");
}

int upfw_parse_args(int argc, char** argv)
{
    // A second image name and every value that may not be stored are refused before any option
    // acts: "update -u *.bin" must neither install what sits at the default path nor store half
    // of its options.
    optind = 0;
    opterr = 0;
    bool refused = false;
    given_bootargs = given_bootcmd = nullptr;
    boot_texts_stored = false;
    for (int id; (id = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1;) {
        const OptionRow* row = find_option(id);
        if (row && row->has_arg && check_value(*row, optarg) != 0) {
            fprintf(stderr, "%s", row->failure);
            refused = true;
        }
        if (row && row->act == Act::boot_text)
            *(strcmp(row->key, "bootcmd") == 0 ? &given_bootcmd : &given_bootargs) = optarg;
    }
    opterr = 1;
    if (argc - optind > 1) {
        fprintf(stderr, "Error: one image file only, \"%s\" is one too many\n", argv[optind + 1]);
        refused = true;
    }
    if (refused) {
        usage_after_error();
        return -1;
    }
    optind = 0;
    bool error = false;
    for (;;) {
        int id = getopt_long(argc, argv, short_options, long_options.data(), nullptr);
        if (id == -1)
            break;
        const OptionRow* row = find_option(id);
        if (row == nullptr) {
            fprintf(stderr, "Error: Unknow option\n");
            error = true;
            break;
        }
        if (run_option(*row, optarg) != 0) {
            fprintf(stderr, "%s", row->failure);
            error = true;
        }
    }
    if (!error && argc - optind == 1) {
        const char* path = argv[optind];
        // A path cut to fit could name another file that exists.
        if (strlen(path) >= sizeof run_flags.image_path) {
            fprintf(stderr, "Error: image path too long\n");
            error = true;
        } else {
            snprintf(run_flags.image_path, sizeof run_flags.image_path, "%s", path);
        }
    }
    if (error) {
        usage_after_error();
        return -1;
    }
    return 0;
}
