// mkupgrade's command line: its options, their values, the usage.
#include "tools/mkupgrade/mkupgrade.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>

namespace mkupgrade {
namespace {

// The same text goes to stderr after a usage error and to stdout for --help; the slot names it
// lists are repeated in parse_component's message, and both must follow component_slots, which
// slot_index searches.
constexpr char usage_text[] =
    "usage: mkupgrade [--version A.B.C.D] [--date YYYY-MM-DD] [--ai-mask MASK]\n"
    "                 [--sign KEY | --public-key PUB --digest-out FILE] [--security-counter N]\n"
    "                 -o OUT SLOT=FILE[@A.B.C.D]...\n"
    "       mkupgrade --signature-in SIG --public-key PUB IMAGE\n"
    "       mkupgrade --list IMAGE\n"
    "       mkupgrade --verify IMAGE --public-key PUB...\n"
    "  SLOT: cmd, bld, ker, fs, tool, bld2\n";

// Only for usage errors: --help prints the same text to stdout and returns EXIT_HELP instead.
void usage() { fputs(usage_text, stderr); }

// True only when all of s[from, from + count) exists and is ASCII digits. A range that runs past
// the end fails instead of being read, so a short "2024-01-5" fails at the day check.
// all_digits("2024-01-05", 8, 2) checks "05".
bool all_digits(const std::string& s, size_t from, size_t count)
{
    if (from + count > s.size())
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

std::optional<uint32_t> parse_version(const std::string& text)
{
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t digits = 0;
        unsigned number = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            number = number * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || number > 255)
            return std::nullopt;
        value = value << 8 | number;
        if (part < 3) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
    }
    if (pos != text.size())
        return std::nullopt;
    return value;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Year in the upper 16 bits, then month and day one byte each: 2024-02-29 gives 0x07E8021D. A day
// past the month's end is refused, so 2023-02-29 and 2024-04-31 give nullopt, as do year 0 and
// years past 9999.
std::optional<uint32_t> pack_date(unsigned year, unsigned month, unsigned day)
{
    constexpr std::array<unsigned, 12> month_days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12)
        return std::nullopt;
    unsigned last = month_days[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    if (day < 1 || day > last)
        return std::nullopt;
    return year << 16 | month << 8 | day;
}

// The shape is checked before std::stoi, so stoi only ever sees two or four digits and cannot
// throw here.
std::optional<uint32_t> parse_date(const std::string& text)
{
    if (text.size() != 10 || !all_digits(text, 0, 4) || text[4] != '-' || !all_digits(text, 5, 2) ||
        text[7] != '-' || !all_digits(text, 8, 2))
        return std::nullopt;
    return pack_date(static_cast<unsigned>(std::stoi(text.substr(0, 4))),
                     static_cast<unsigned>(std::stoi(text.substr(5, 2))),
                     static_cast<unsigned>(std::stoi(text.substr(8, 2))));
}

// Uses UTC, so the packed date does not depend on the local time zone. A gmtime_r failure and a
// year past 9999 both give nullopt.
std::optional<uint32_t> date_of_time(time_t t)
{
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return std::nullopt;
    return pack_date(static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_mday));
}

// Decimal or 0x-hexadecimal, 64 bits; nothing else (no sign, no octal, no trailing text).
std::optional<uint64_t> parse_mask(const std::string& text)
{
    // "0x" alone has size 2, so it is taken as decimal and refused at the 'x'. The start check
    // below therefore only catches the empty string.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (start >= text.size())
        return std::nullopt;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok)
            return std::nullopt;
    }
    // errno is cleared first because strtoull reports overflow only through ERANGE. The character
    // check above has already excluded the signs, spaces and trailing text strtoull would accept.
    // "18446744073709551616" is refused; "0xFFFFFFFFFFFFFFFF" passes.
    errno = 0;
    unsigned long long value = strtoull(text.c_str() + start, nullptr, hex ? 16 : 10);
    if (errno == ERANGE)
        return std::nullopt;
    return value;
}

// The index is shared by component_slots, Options::slots and the header's entries; -1 for an
// unknown name.
int slot_index(const std::string& name)
{
    for (int i = 0; i < COMPONENT_COUNT; ++i)
        if (component_slots[static_cast<size_t>(i)].name == name)
            return i;
    return -1;
}

int parse_component(const std::string& arg, Options& opts)
{
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq + 1 == arg.size())
        return complain("'%s' is not SLOT=FILE[@A.B.C.D]", arg.c_str());
    std::string slot = arg.substr(0, eq);
    int index = slot_index(slot);
    if (index < 0)
        return complain("unknown slot '%s' (slots: cmd, bld, ker, fs, tool, bld2)", slot.c_str());
    Component& c = opts.slots[static_cast<size_t>(index)];
    // A repeated slot is refused rather than overwritten.
    if (c.given)
        return complain("slot '%s' given twice", slot.c_str());
    c.given = true;
    c.file = arg.substr(eq + 1);
    // Without '@', c.version stays empty and write_image gives the entry the --version value.
    if (size_t at = c.file.rfind('@'); at != std::string::npos) {
        std::string version = c.file.substr(at + 1);
        c.version = parse_version(version);
        if (!c.version)
            return complain("malformed version '%s' (want A.B.C.D, each 0 to 255)", version.c_str());
        c.file.resize(at);
        if (c.file.empty())
            return complain("'%s' is not SLOT=FILE[@A.B.C.D]", arg.c_str());
    }
    return 0;
}

}  // namespace

// All options are collected first, then checked by mode in this order: --verify, --list,
// --signature-in, then packing. Only packing reads SLOT=FILE arguments and settles the date.
int parse_options(int argc, char** argv, Options& opts)
{
    enum {
        // Long-only ids start at 256 so they cannot collide with 'h', 'o' or the '?' that
        // getopt_long returns for an unknown option or a missing argument.
        OPT_VERSION = 256,
        OPT_DATE,
        OPT_AI_MASK,
        OPT_HELP,
        OPT_LIST,
        OPT_SIGN,
        OPT_PUBLIC_KEY,
        OPT_DIGEST_OUT,
        OPT_SIGNATURE_IN,
        OPT_SECURITY_COUNTER,
        OPT_VERIFY
    };
    static const option long_options[] = {
        {"help", no_argument, nullptr, OPT_HELP},
        {"list", required_argument, nullptr, OPT_LIST},
        {"verify", required_argument, nullptr, OPT_VERIFY},
        {"version", required_argument, nullptr, OPT_VERSION},
        {"date", required_argument, nullptr, OPT_DATE},
        {"ai-mask", required_argument, nullptr, OPT_AI_MASK},
        {"sign", required_argument, nullptr, OPT_SIGN},
        {"public-key", required_argument, nullptr, OPT_PUBLIC_KEY},
        {"digest-out", required_argument, nullptr, OPT_DIGEST_OUT},
        {"signature-in", required_argument, nullptr, OPT_SIGNATURE_IN},
        {"security-counter", required_argument, nullptr, OPT_SECURITY_COUNTER},
        {nullptr, 0, nullptr, 0},
    };
    // Only -h and -o OUT are short options; any error from getopt_long ends in the default case.
    for (int id; (id = getopt_long(argc, argv, "ho:", long_options, nullptr)) != -1;) {
        switch (id) {
        case OPT_VERSION:
            if (auto v = parse_version(optarg))
                opts.version = *v;
            else
                return complain("malformed version '%s' (want A.B.C.D, each 0 to 255)", optarg);
            // pack_option marks a packing-only option so that --verify and --signature-in can
            // refuse it.
            opts.pack_option = true;
            break;
        case OPT_DATE:
            opts.date = parse_date(optarg);
            if (!opts.date)
                return complain("malformed date '%s' (want a calendar date YYYY-MM-DD)", optarg);
            opts.pack_option = true;
            break;
        case OPT_AI_MASK:
            if (auto m = parse_mask(optarg))
                opts.ai_mask = *m;
            else
                return complain("malformed AI mask '%s' (want decimal or 0x-hexadecimal, 64 bits)", optarg);
            opts.pack_option = true;
            break;
        case OPT_SECURITY_COUNTER:
            // Same syntax as --ai-mask, but limited to 32 bits: 0xFFFFFFFF passes, 0x100000000 is
            // refused.
            if (auto n = parse_mask(optarg); n && *n <= UINT32_MAX)
                opts.security_counter = static_cast<uint32_t>(*n);
            else
                return complain("malformed security counter '%s' (want decimal or 0x-hexadecimal, 32 bits)",
                                optarg);
            break;
        case OPT_SIGN:
            opts.sign = optarg;
            break;
        case OPT_PUBLIC_KEY:
            // The first --public-key is also kept in public_key, for packing and attaching; more
            // than one is refused below unless --verify is given.
            if (opts.public_keys.empty())
                opts.public_key = optarg;
            opts.public_keys.push_back(optarg);
            break;
        case OPT_DIGEST_OUT:
            opts.digest_out = optarg;
            break;
        case OPT_SIGNATURE_IN:
            opts.signature_in = optarg;
            break;
        case 'o':
            opts.out = optarg;
            break;
        case OPT_LIST:
            opts.list = optarg;
            break;
        case OPT_VERIFY:
            opts.verify = optarg;
            break;
        case 'h':
        case OPT_HELP:
            fputs(usage_text, stdout);
            return EXIT_HELP;
        default:
            usage();
            return EXIT_USAGE;
        }
    }
    // Any signing-related option sets this; --list refuses all of them.
    const bool signing = opts.manifest() || !opts.digest_out.empty() || !opts.signature_in.empty() ||
                         opts.security_counter;
    // --verify is checked first, so --verify together with --list is reported as a --verify
    // conflict. Its image is the option's argument; positional arguments are refused.
    if (!opts.verify.empty()) {
        if (optind < argc || !opts.list.empty() || !opts.out.empty() || !opts.sign.empty() ||
            !opts.digest_out.empty() || !opts.signature_in.empty() || opts.security_counter || opts.pack_option)
            return complain("--verify takes one image and --public-key, nothing else");
        if (opts.public_keys.empty())
            return complain("--verify needs --public-key, a key the image may be signed with");
        return 0;
    }
    if (!opts.list.empty()) {
        if (optind < argc || !opts.out.empty() || signing)
            return complain("--list takes one image and nothing else");
        return 0;
    }
    // --list already refuses any public key through signing, so this limit only matters for
    // attaching and packing.
    if (opts.public_keys.size() > 1)
        return complain("--public-key given more than once: only --verify takes several");
    // Requires exactly one positional argument, so argv[optind] is in range at the assignment
    // below.
    if (!opts.signature_in.empty()) {
        if (opts.public_key.empty())
            return complain("--signature-in needs --public-key, the key that made the signature");
        if (optind + 1 != argc || !opts.out.empty() || !opts.sign.empty() || !opts.digest_out.empty() ||
            opts.security_counter || opts.pack_option)
            return complain("--signature-in takes --public-key and one image, nothing else");
        opts.image = argv[optind];
        return 0;
    }
    // These three checks leave only two manifest forms: --sign alone, which signs here, or
    // --public-key with --digest-out, which writes the digest to be signed elsewhere. Packing with
    // neither is also allowed.
    if (!opts.sign.empty() && (!opts.public_key.empty() || !opts.digest_out.empty()))
        return complain("--sign signs here, --public-key with --digest-out prepares signing elsewhere: not both");
    if (!opts.public_key.empty() && opts.digest_out.empty())
        return complain("--public-key needs --digest-out, or --signature-in and an image");
    if (!opts.digest_out.empty() && opts.public_key.empty())
        return complain("--digest-out needs --public-key, the key whose id the manifest names");
    if (opts.security_counter && !opts.manifest())
        return complain("--security-counter needs a manifest: --sign KEY, or --public-key PUB with --digest-out FILE");
    // complain's result is dropped because the usage text follows its message.
    if (opts.out.empty()) {
        complain("no output file (-o OUT)");
        usage();
        return EXIT_USAGE;
    }
    // SLOT=FILE arguments are parsed only once the mode is known. Giving none still passes.
    for (int i = optind; i < argc; ++i)
        if (int rc = parse_component(argv[i], opts); rc != 0)
            return rc;
    // An explicit --date wins, then SOURCE_DATE_EPOCH, then the current time.
    if (!opts.date) {
        if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) {
            std::string text = epoch;
            // Digits only and at most 15 of them, so std::stoll neither throws nor overflows.
            // 253402300800 (10000-01-01 UTC) passes this check, but date_of_time refuses it.
            if (text.empty() || !all_digits(text, 0, text.size()) || text.size() > 15)
                return complain("malformed date '%s' in SOURCE_DATE_EPOCH (want seconds since 1970)", text.c_str());
            opts.date = date_of_time(static_cast<time_t>(std::stoll(text)));
            if (!opts.date)
                return complain("SOURCE_DATE_EPOCH %s is past the year 9999", text.c_str());
        } else {
            opts.date = date_of_time(time(nullptr));
        }
        // Reached only with the current time: the SOURCE_DATE_EPOCH branch has already returned on
        // its own failure.
        if (!opts.date)
            return complain("cannot tell today's date");
    }
    return 0;
}

}  // namespace mkupgrade
