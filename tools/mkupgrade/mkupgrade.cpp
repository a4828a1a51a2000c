// mkupgrade: packs component files into an UpgradeImage.
//
//   mkupgrade [--version A.B.C.D] [--date YYYY-MM-DD] [--ai-mask MASK]
//             [--sign KEY | --public-key PUB --digest-out FILE] [--security-counter N]
//             -o OUT SLOT=FILE[@A.B.C.D]...
//   mkupgrade --signature-in SIG --public-key PUB IMAGE
//   mkupgrade --list IMAGE
//
// Without --date the components are dated from SOURCE_DATE_EPOCH when it is set, else today
// (UTC), so a release rebuilt from the same inputs is the same image byte for byte.
// Every entry is named and carries a version (the slot's own, else --version, else 0.0.0.0);
// present components follow the header back to back in slot order, each padded with 0xFF to
// its slot's unit, with the CRC-32 taken over the padded data. An empty file gives an entry
// without data. On any error nothing is left at OUT: the image is built in a temporary file
// beside it and renamed into place only when complete.
//
// A signed image carries the manifest of update/image/manifest.h: signed here with a private key
// (--sign), or prepared for a key held elsewhere (--public-key, --digest-out) and completed with
// that key's signature (--signature-in), which is checked before it is written.
#include "common/crc32.h"
#include "update/image/image.h"
#include "update/image/manifest.h"

#include <algorithm>
#include <array>
#include <bearssl/bearssl_ec.h>
#include <bearssl/bearssl_pem.h>
#include <bearssl/bearssl_x509.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <climits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int EXIT_BAD_IMAGE = 1;
// Reserved for the case where the command line is understood but the image checked by --list is
// faulty, so callers can tell a bad image from a bad invocation. complain returns EXIT_USAGE, so
// every other reported failure exits with 2, including read and write errors.
constexpr int EXIT_USAGE = 2;
// Negative, so it can never be mistaken for a real exit status; main turns it into 0.
constexpr int EXIT_HELP = -1;  // parse_options: the help was asked for and printed
// open_components checks the end of the last padded component against this, because each entry's
// offset and size are stored as uint32_t.
constexpr uint64_t OFFSET_LIMIT = uint64_t{1} << 32;  // an image may not reach past 32-bit offsets
constexpr size_t KEY_FILE_LIMIT = 16384;  // far above any PEM key of P-256
constexpr size_t SIGNATURE_FILE_LIMIT = 256;  // a DER signature of P-256 is at most 72 bytes

// One SLOT=FILE argument. parse_component fills given, file and version; open_components adds fd,
// length and padded; copy_component streams it; main closes fd whatever the outcome.
struct Component {
    bool given = false;
    std::string file;
    // Empty means the entry takes Options::version.
    std::optional<uint32_t> version;
    // Stays -1 until open_components opens the file; main closes any descriptor that is 0 or
    // above.
    int fd = -1;
    uint64_t length = 0;
    // length rounded up to the slot's padding unit. An empty file gives 0, and write_image then
    // writes an entry with no data.
    uint64_t padded = 0;
};

// The parsed command line. A non-empty list or signature_in selects that mode in main; otherwise
// it describes an image to pack into out.
struct Options {
    std::string list;  // --list: the image to list and check instead of packing
    uint32_t version = 0;
    // year<<16 | month<<8 | day, as pack_date builds it. When packing, parse_options always sets
    // it before returning 0.
    std::optional<uint32_t> date;
    // write_image splits it into the header's ai_mask_lo and ai_mask_hi words.
    uint64_t ai_mask = 0;
    std::string out;
    // Indexed like component_slots and the header's entries; slot_index maps a slot name to its
    // position.
    std::array<Component, COMPONENT_COUNT> slots;
    bool pack_option = false;  // --version, --date or --ai-mask: meaningless when attaching
    std::string sign;          // --sign: the private key
    std::string public_key;    // --public-key
    std::string digest_out;    // --digest-out
    std::string signature_in;  // --signature-in: attach a signature to image
    // The IMAGE operand of --signature-in.
    std::string image;
    // Left empty, the manifest carries a counter of 0.
    std::optional<uint32_t> security_counter;
    // parse_options refuses --public-key without --digest-out when packing, so a true result while
    // packing means either --sign, or the --public-key and --digest-out pair.
    bool manifest() const { return !sign.empty() || !public_key.empty(); }
};

// The key the manifest names, and the private half when mkupgrade signs itself.
struct SigningKey {
    // Filled from the private scalar by load_private_key, or from a PEM public key by
    // load_public_key.
    PublicKey pub{};
    bool has_secret = false;
    // The scalar as BearSSL decoded it; only the first secret_length bytes are used. Copying is
    // deleted so no second SigningKey holds it, and the destructor wipes it.
    uint8_t secret[32] = {};
    size_t secret_length = 0;

    SigningKey() = default;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey() { explicit_bzero(secret, sizeof secret); }
};

// Prints "mkupgrade: ", the message and a newline to stderr, and returns EXIT_USAGE so callers can
// write return complain(...). list_image counts faults with complain(...) != 0, which adds 1 per
// message. The format attribute lets the compiler check the arguments.
__attribute__((format(printf, 1, 2))) int complain(const char* format, ...)
{
    fprintf(stderr, "mkupgrade: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    return EXIT_USAGE;
}

// Printed to stdout for --help, which exits 0, and to stderr by usage() after a bad option or a
// missing -o.
constexpr char usage_text[] =
    "usage: mkupgrade [--version A.B.C.D] [--date YYYY-MM-DD] [--ai-mask MASK]\n"
    "                 [--sign KEY | --public-key PUB --digest-out FILE] [--security-counter N]\n"
    "                 -o OUT SLOT=FILE[@A.B.C.D]...\n"
    "       mkupgrade --signature-in SIG --public-key PUB IMAGE\n"
    "       mkupgrade --list IMAGE\n"
    "  SLOT: cmd, bld, ker, fs, tool, bld2\n";

void usage() { fputs(usage_text, stderr); }

// True only when s[from, from + count) lies inside s and holds ASCII digits alone. A count of 0
// inside s gives true, so callers refuse an empty text themselves.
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
        // The scan stops at four digits, so a long run cannot overflow number. The fourth digit
        // then fails the digits > 3 test; "0001.0.0.0" is refused this way.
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

// Gregorian rule: a year divisible by 100 is a leap year only when it is also divisible by 400.
bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Checks the month range and the day against the month's length, adding one day to February in a
// leap year, then packs the result as year<<16 | month<<8 | day. Day 29 of month 2 passes only
// when leap_year holds. Year 4, month 2, day 29 packs to 0x0004021D.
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

std::optional<uint32_t> parse_date(const std::string& text)
{
    // Only the shape is checked here: ten characters, digits at the digit positions. Because each
    // substring passed to stoi is all digits, stoi cannot throw. Range checks such as year 0000 or
    // month 13 are left to pack_date.
    if (text.size() != 10 || !all_digits(text, 0, 4) || text[4] != '-' || !all_digits(text, 5, 2) ||
        text[7] != '-' || !all_digits(text, 8, 2))
        return std::nullopt;
    return pack_date(static_cast<unsigned>(std::stoi(text.substr(0, 4))),
                     static_cast<unsigned>(std::stoi(text.substr(5, 2))),
                     static_cast<unsigned>(std::stoi(text.substr(8, 2))));
}

// The UTC calendar date of t. Returns nullopt when gmtime_r fails or when pack_date refuses the
// result, for example a year past 9999.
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
    // The size > 2 test makes a bare "0x" count as decimal, so it is then refused at the 'x'.
    // "0x10" parses as 16 and "010" as 10.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (start >= text.size())
        return std::nullopt;
    // strtoull by itself would accept leading spaces and a sign, and would stop quietly at
    // trailing text. Checking every character first leaves only overflow for strtoull to report.
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok)
            return std::nullopt;
    }
    // strtoull sets errno only on failure, so errno is cleared first; a value above 64 bits then
    // shows up as ERANGE.
    errno = 0;
    unsigned long long value = strtoull(text.c_str() + start, nullptr, hex ? 16 : 10);
    if (errno == ERANGE)
        return std::nullopt;
    return value;
}

// The position of name in component_slots, which is also its entry index in the header, or -1 when
// no slot has that name.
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
    // Each slot may be given once. A repeat is refused, not overridden.
    if (c.given)
        return complain("slot '%s' given twice", slot.c_str());
    c.given = true;
    c.file = arg.substr(eq + 1);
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

// Returns 0, EXIT_HELP, or EXIT_USAGE after a message. Options may come in any order; the mode is
// then chosen in this order: --list, then --signature-in, then packing. Only packing goes on to
// parse the components and settle the date.
int parse_options(int argc, char** argv, Options& opts)
{
    enum {
        // Long-only options start at 256 so their ids cannot collide with the short option
        // characters 'h' and 'o'.
        OPT_VERSION = 256,
        OPT_DATE,
        OPT_AI_MASK,
        OPT_HELP,
        OPT_LIST,
        OPT_SIGN,
        OPT_PUBLIC_KEY,
        OPT_DIGEST_OUT,
        OPT_SIGNATURE_IN,
        OPT_SECURITY_COUNTER
    };
    static const option long_options[] = {
        {"help", no_argument, nullptr, OPT_HELP},
        {"list", required_argument, nullptr, OPT_LIST},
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
    // Once the loop ends, the remaining non-option arguments (components or the image) lie in
    // argv[optind, argc).
    for (int id; (id = getopt_long(argc, argv, "ho:", long_options, nullptr)) != -1;) {
        switch (id) {
        case OPT_VERSION:
            if (auto v = parse_version(optarg))
                opts.version = *v;
            else
                return complain("malformed version '%s' (want A.B.C.D, each 0 to 255)", optarg);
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
            // Uses the same grammar as the AI mask but refuses anything above 32 bits, so
            // 0x100000000 is rejected.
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
            opts.public_key = optarg;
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
        case 'h':
        case OPT_HELP:
            fputs(usage_text, stdout);
            return EXIT_HELP;
        default:
            usage();
            return EXIT_USAGE;
        }
    }
    // Any option tied to a manifest, so that --list can refuse all of them at once.
    const bool signing = opts.manifest() || !opts.digest_out.empty() || !opts.signature_in.empty() ||
                         opts.security_counter;
    if (!opts.list.empty()) {
        if (optind < argc || !opts.out.empty() || signing)
            return complain("--list takes one image and nothing else");
        return 0;
    }
    if (!opts.signature_in.empty()) {
        if (opts.public_key.empty())
            return complain("--signature-in needs --public-key, the key that made the signature");
        // Exactly one operand, the image, and no packing or manifest-building options.
        if (optind + 1 != argc || !opts.out.empty() || !opts.sign.empty() || !opts.digest_out.empty() ||
            opts.security_counter || opts.pack_option)
            return complain("--signature-in takes --public-key and one image, nothing else");
        opts.image = argv[optind];
        return 0;
    }
    // Packing either signs here with --sign, or names a key held elsewhere with --public-key and
    // --digest-out; the three checks below keep those two ways apart and the pair complete.
    if (!opts.sign.empty() && (!opts.public_key.empty() || !opts.digest_out.empty()))
        return complain("--sign signs here, --public-key with --digest-out prepares signing elsewhere: not both");
    if (!opts.public_key.empty() && opts.digest_out.empty())
        return complain("--public-key needs --digest-out, or --signature-in and an image");
    if (!opts.digest_out.empty() && opts.public_key.empty())
        return complain("--digest-out needs --public-key, the key whose id the manifest names");
    if (opts.security_counter && !opts.manifest())
        return complain("--security-counter needs a manifest: --sign KEY, or --public-key PUB with --digest-out FILE");
    if (opts.out.empty()) {
        complain("no output file (-o OUT)");
        usage();
        return EXIT_USAGE;
    }
    // No component at all is accepted: the image then holds only named, versioned entries with no
    // data.
    for (int i = optind; i < argc; ++i)
        if (int rc = parse_component(argv[i], opts); rc != 0)
            return rc;
    // Only packing needs a date, so --list and --signature-in have already returned without
    // consulting SOURCE_DATE_EPOCH or the clock.
    if (!opts.date) {
        if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) {
            std::string text = epoch;
            // At most 15 digits keeps std::stoll within long long. Values that large lie far past
            // the year 9999, which date_of_time then refuses.
            if (text.empty() || !all_digits(text, 0, text.size()) || text.size() > 15)
                return complain("malformed date '%s' in SOURCE_DATE_EPOCH (want seconds since 1970)", text.c_str());
            opts.date = date_of_time(static_cast<time_t>(std::stoll(text)));
            if (!opts.date)
                return complain("SOURCE_DATE_EPOCH %s is past the year 9999", text.c_str());
        } else {
            opts.date = date_of_time(time(nullptr));
        }
        // Only the time(nullptr) branch can reach here with no date, because the SOURCE_DATE_EPOCH
        // branch returns on its own failures.
        if (!opts.date)
            return complain("cannot tell today's date");
    }
    return 0;
}

// Rounds length up to a multiple of unit. With unit 4096, 5000 becomes 8192, 4096 stays 4096, and
// 0 stays 0. unit must not be 0.
uint64_t padded_length(uint64_t length, uint32_t unit) { return (length + unit - 1) / unit * unit; }

// Closes on every path out.
class Fd {
public:
    // Takes ownership of fd. A negative value from a failed open can be wrapped too; the
    // destructor then skips the close.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Clears what held key material when the scope ends.
class Wipe {
public:
    // The memory is not owned and must outlive the Wipe. Each Wipe is declared right after its
    // buffer, so it is destroyed first. explicit_bzero is used because the compiler may not remove
    // its stores.
    Wipe(void* data, size_t size) : data_(data), size_(size) {}
    ~Wipe() { explicit_bzero(data_, size_); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* data_;
    size_t size_;
};

// Reads a small file whole. Its length (size + 1 or more: larger than size), or -1 after the
// message.
ssize_t read_small(const std::string& path, uint8_t* buf, size_t size)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        complain("cannot read '%s': %s", path.c_str(), strerror(errno));
        return -1;
    }
    size_t have = 0;
    for (;;) {
        uint8_t spill;
        // Once buf is full, a single byte is read into spill. Any byte there means the file is
        // longer than size, and the function returns size + 1 without reading the rest. A file of
        // exactly size bytes returns size.
        const bool full = have == size;
        const ssize_t n = full ? read(fd.get(), &spill, 1) : read(fd.get(), buf + have, size - have);
        // A read interrupted by a signal is retried; any other error ends the read with a message.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            complain("cannot read '%s': %s", path.c_str(), strerror(errno));
            return -1;
        }
        if (n == 0)
            return static_cast<ssize_t>(have);
        if (full)
            return static_cast<ssize_t>(size) + 1;
        have += static_cast<size_t>(n);
    }
}

// The callback pem_decode_object calls with decoded DER bytes; it forwards them to the BearSSL
// private-key decoder passed as context.
void to_key_decoder(void* context, const void* data, size_t size)
{
    br_skey_decoder_push(static_cast<br_skey_decoder_context*>(context), data, size);
}

// The first private key of a PEM file: "EC PRIVATE KEY" (openssl ecparam -genkey) or PKCS#8
// "PRIVATE KEY" (openssl genpkey), on P-256 only.
int load_private_key(const std::string& path, SigningKey* key)
{
    uint8_t text[KEY_FILE_LIMIT];
    // The PEM text is wiped on every return, since it holds the key.
    Wipe wipe_text(text, sizeof text);
    const ssize_t length = read_small(path, text, sizeof text);
    if (length < 0)
        return EXIT_USAGE;
    // read_small reports a longer file as sizeof text + 1, so this refuses anything that does not
    // fit whole.
    if (static_cast<size_t>(length) > sizeof text)
        return complain("'%s' holds no EC private key in PEM: it is too large", path.c_str());
    br_skey_decoder_context decoder;
    // The decoder context holds the decoded scalar, so it is wiped as well.
    Wipe wipe_decoder(&decoder, sizeof decoder);
    br_skey_decoder_init(&decoder);
    bool encrypted = false;
    // Decides which PEM object to decode. It also sets the flag in context when it sees an
    // encrypted key, so the message below can tell an encrypted key apart from no key at all.
    const auto is_private_key = [](const char* name, void* context) {
        *static_cast<bool*>(context) |= strcmp(name, "ENCRYPTED PRIVATE KEY") == 0;
        return strcmp(name, "EC PRIVATE KEY") == 0 || strcmp(name, "PRIVATE KEY") == 0;
    };
    const bool found = pem_decode_object({text, static_cast<size_t>(length)}, is_private_key, &encrypted,
                                         to_key_decoder, &decoder) == 0;
    // sk points into decoder and is valid only while decoder lives, which is why the scalar is
    // copied into key before returning.
    const br_ec_private_key* sk =
        found && br_skey_decoder_last_error(&decoder) == 0 ? br_skey_decoder_get_ec(&decoder) : nullptr;
    if (!sk && encrypted)
        return complain("'%s' holds an encrypted key: give it unencrypted", path.c_str());
    if (!sk)
        return complain("'%s' holds no EC private key in PEM", path.c_str());
    if (sk->curve != BR_EC_secp256r1)
        return complain("'%s' holds a key on another curve: P-256 only", path.c_str());
    // The xlen bound keeps the memcpy inside secret. br_ec_compute_pub, given no br_ec_public_key
    // structure, only encodes the point into pub.point and returns its length, which must be
    // EC_POINT_SIZE.
    if (sk->xlen == 0 || sk->xlen > sizeof key->secret ||
        br_ec_compute_pub(&br_ec_p256_m15, nullptr, key->pub.point, sk) != EC_POINT_SIZE)
        return complain("'%s' holds no usable P-256 private key", path.c_str());
    memcpy(key->secret, sk->x, sk->xlen);
    key->secret_length = sk->xlen;
    key->has_secret = true;
    key->pub.id = key_id_of(key->pub.point);
    return 0;
}

int load_public_key(const std::string& path, SigningKey* key)
{
    uint8_t text[KEY_FILE_LIMIT];
    // Public key text is not wiped; parsing it is left to public_key_from_pem.
    const ssize_t length = read_small(path, text, sizeof text);
    if (length < 0)
        return EXIT_USAGE;
    if (static_cast<size_t>(length) > sizeof text ||
        public_key_from_pem({text, static_cast<size_t>(length)}, &key->pub) != 0)
        return complain("'%s' holds no P-256 public key in PEM (as openssl ec -pubout writes)", path.c_str());
    return 0;
}

// Signs the header as it stands; the signature is checked with the public point before it is
// kept, so a damaged key or a faulty computation never reaches an image.
int sign_header(ImageHeader* header, const SigningKey& key, const std::string& key_path)
{
    // The manifest is read back from the header where write_image just put it, so the signature is
    // stored beside the key id, counter and digests already there. The digest is taken before any
    // signature is written.
    ImageManifest manifest = manifest_get(*header);
    const Digest digest = manifest_signed_digest(*header);
    // br_ec_private_key takes a non-const pointer while key is const here, so the scalar is copied
    // into a local buffer that is wiped on return.
    uint8_t secret[sizeof key.secret];
    Wipe wipe(secret, sizeof secret);
    memcpy(secret, key.secret, sizeof secret);
    const br_ec_private_key sk{BR_EC_secp256r1, secret, key.secret_length};
    // br_ecdsa_i15_sign_raw returns the length of the raw r||s it wrote. Any length other than
    // SIGNATURE_SIZE counts as failure.
    if (br_ecdsa_i15_sign_raw(&br_ec_p256_m15, &br_sha256_vtable, digest.data(), &sk, manifest.signature) !=
        SIGNATURE_SIZE)
        return complain("cannot sign with '%s'", key_path.c_str());
    manifest_put(header, manifest);
    if (!manifest_signature_valid(*header, key.pub))
        return complain("'%s' holds no usable P-256 private key: its signature does not verify", key_path.c_str());
    return 0;
}

// Opens every given file and records its size and padded size, summing from the end of the header.
// This way the offset limit is checked before anything is written. The descriptors stay open for
// copy_component, and main closes them.
int open_components(Options& opts)
{
    uint64_t end = IMAGE_HEADER_SIZE;
    for (size_t i = 0; i < opts.slots.size(); ++i) {
        Component& c = opts.slots[i];
        if (!c.given)
            continue;
        c.fd = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (c.fd < 0)
            return complain("cannot read '%s': %s", c.file.c_str(), strerror(errno));
        struct stat st;
        if (fstat(c.fd, &st) != 0)
            return complain("cannot read '%s': %s", c.file.c_str(), strerror(errno));
        // Only regular files are taken, because length comes from st_size. copy_component later
        // checks that the number of bytes read still matches it.
        if (!S_ISREG(st.st_mode))
            return complain("cannot read '%s': %s", c.file.c_str(), "not a regular file");
        c.length = static_cast<uint64_t>(st.st_size);
        c.padded = padded_length(c.length, component_slots[i].padding_unit);
        end += c.padded;
    }
    if (end > OFFSET_LIMIT)
        return complain("components too large: the image would be %llu bytes, past what 32-bit offsets reach",
                        static_cast<unsigned long long>(end));
    return 0;
}

// Loops over partial writes and retries on EINTR. A return of 0 is taken as failure so the loop
// cannot spin forever.
bool write_all(int fd, const void* data, size_t count)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Streams one component into the image: its bytes, then 0xFF up to its padded length.
int copy_component(int out, const std::string& out_path, const Component& c, uint32_t* crc, Sha256* sha)
{
    std::array<uint8_t, 65536> buf;
    // The CRC is chained across chunks by passing the running sum back in, starting from 0. The
    // SHA-256 accumulates in the caller's sha.
    uint32_t sum = 0;
    uint64_t copied = 0;
    for (;;) {
        ssize_t n = read(c.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return complain("cannot read '%s': %s", c.file.c_str(), strerror(errno));
        if (n == 0)
            break;
        copied += static_cast<uint64_t>(n);
        // Reading past the recorded length means the file grew. The loop stops without writing
        // that chunk, and the check below refuses the component, so the entry never holds more
        // than its recorded size.
        if (copied > c.length)
            break;
        sum = crc32(sum, buf.data(), static_cast<size_t>(n));
        sha->update(buf.data(), static_cast<size_t>(n));
        if (!write_all(out, buf.data(), static_cast<size_t>(n)))
            return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
    }
    if (copied != c.length)
        return complain("cannot read '%s': %s", c.file.c_str(), "it changed size while being packed");
    // The buffer is reused as 0xFF fill. Both sums run over the padding too, so they cover the
    // whole entry. A length of 5000 with unit 4096 adds 3192 bytes of 0xFF.
    buf.fill(0xFF);
    for (uint64_t left = c.padded - c.length; left > 0;) {
        size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        sum = crc32(sum, buf.data(), n);
        sha->update(buf.data(), n);
        if (!write_all(out, buf.data(), n))
            return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
        left -= n;
    }
    *crc = sum;
    return 0;
}

// Writes the image; with a manifest, *digest is what its signature signs.
int write_image(int out, const std::string& out_path, const Options& opts, const SigningKey& key, Digest* digest)
{
    // A zeroed header is written first as a placeholder so the components can stream in right
    // behind it. The real header goes to offset 0 with pwrite once every CRC and digest is known.
    ImageHeader header;
    memset(&header, 0, sizeof header);
    if (!write_all(out, &header, sizeof header))
        return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
    ImageManifest manifest{};
    uint64_t offset = IMAGE_HEADER_SIZE;
    for (size_t i = 0; i < opts.slots.size(); ++i) {
        const Component& c = opts.slots[i];
        ComponentEntry& e = header.entries[i];
        // The name is copied into the zeroed field, so the bytes after it stay zero.
        memcpy(e.name, component_slots[i].name.data(), component_slots[i].name.size());
        // Every entry, present or not, gets its slot's name and a version.
        e.version = c.version.value_or(opts.version);
        // Absent and empty slots keep offset, size, date and CRC at zero and their manifest digest
        // all zero, which list_image requires of an entry with no data.
        if (!c.given || c.padded == 0)
            continue;
        // These casts cannot truncate, because open_components kept the image end within 2^32.
        e.offset = static_cast<uint32_t>(offset);
        e.size = static_cast<uint32_t>(c.padded);
        e.date = *opts.date;
        Sha256 sha;
        if (int rc = copy_component(out, out_path, c, &e.crc32, &sha); rc != 0)
            return rc;
        manifest.digests[i] = sha.out();
        // Offsets advance by padded sizes, so the components lie back to back in slot order.
        offset += c.padded;
    }
    header.ai_mask_lo = static_cast<uint32_t>(opts.ai_mask);
    header.ai_mask_hi = static_cast<uint32_t>(opts.ai_mask >> 32);
    if (opts.manifest()) {
        memcpy(manifest.magic, MANIFEST_MAGIC.data(), sizeof manifest.magic);
        manifest.format = MANIFEST_FORMAT;
        manifest.security_counter = opts.security_counter.value_or(0);
        memcpy(manifest.key_id, key.pub.id.data(), sizeof manifest.key_id);
        // The manifest goes into the header before the digest is taken, so the digest reflects the
        // key id, counter and component digests. It is computed even when signing here, but pack
        // writes it out only for --digest-out.
        manifest_put(&header, manifest);
        *digest = manifest_signed_digest(header);
        if (key.has_secret)
            if (int rc = sign_header(&header, key, opts.sign); rc != 0)
                return rc;
    }
    if (pwrite(out, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
    return 0;
}

// A file written beside its path and renamed into place only when complete: one never placed is
// removed, so a refusal or a failure leaves the old file, or nothing, at the path.
class Staged {
public:
    // The temporary name is path_ + ".XXXXXX", which mkstemp fills in. The file sits in the same
    // directory as the target, so the final rename stays within one file system.
    explicit Staged(std::string path) : path_(std::move(path)), temp_(path_ + ".XXXXXX") {}
    ~Staged()
    {
        if (fd_ >= 0)
            close(fd_);
        if (created_ && !placed_)
            unlink(temp_.c_str());
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    // mkstemp creates the file with mode 0600, which is why finish sets the final mode with
    // fchmod.
    int create()
    {
        fd_ = mkstemp(temp_.data());
        created_ = fd_ >= 0;
        return created_ ? 0 : failed();
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Gives the file its mode and closes it, reporting what the close reports.
    int finish(mode_t mode)
    {
        if (fchmod(fd_, mode) != 0)
            return failed();
        // fd_ is cleared before close, so the destructor never closes it a second time, even when
        // close fails.
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0 ? 0 : failed();
    }
    // rename replaces any existing file at path_ in one step. From then on the destructor leaves
    // the file in place.
    int place()
    {
        if (rename(temp_.c_str(), path_.c_str()) != 0)
            return failed();
        placed_ = true;
        return 0;
    }

private:
    // Reports errno as the failing call left it.
    int failed() const { return complain("cannot write '%s': %s", path_.c_str(), strerror(errno)); }

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool created_ = false;
    bool placed_ = false;
};

mode_t new_file_mode()
{
    // The umask can only be read by setting it, so it is set to 0 and then restored. A umask of
    // 022 gives mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The image and the digest to be signed are both complete before either is placed.
int pack(const Options& opts, const SigningKey& key)
{
    Staged image(opts.out);
    Digest digest{};
    if (int rc = image.create(); rc != 0)
        return rc;
    if (int rc = write_image(image.fd(), opts.out, opts, key, &digest); rc != 0)
        return rc;
    if (int rc = image.finish(new_file_mode()); rc != 0)
        return rc;
    // Without --digest-out the image is placed on its own.
    if (opts.digest_out.empty())
        return image.place();
    Staged digest_file(opts.digest_out);
    if (int rc = digest_file.create(); rc != 0)
        return rc;
    if (!write_all(digest_file.fd(), digest.data(), digest.size()))
        return complain("cannot write '%s': %s", opts.digest_out.c_str(), strerror(errno));
    if (int rc = digest_file.finish(new_file_mode()); rc != 0)
        return rc;
    // The digest file is placed before the image, so that if the image's rename fails, the already
    // placed digest can be removed below.
    if (int rc = digest_file.place(); rc != 0)
        return rc;
    if (int rc = image.place(); rc != 0) {
        unlink(opts.digest_out.c_str());  // a digest without its image would be signed in vain
        return rc;
    }
    return 0;
}

// CRC-32 and SHA-256 of the entry's bytes of the open image. 0, or -1 with errno set (0 when the
// file ended early).
int component_sums(int fd, const ComponentEntry& e, uint32_t* crc, Digest* digest)
{
    std::array<uint8_t, 65536> buf;
    uint32_t sum = 0;
    Sha256 sha;
    // An entry of size 0 is not read at all.
    for (uint64_t done = 0; done < e.size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), e.size - done));
        // pread at e.offset + done leaves the file position untouched.
        const ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(e.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return -1;
        }
        sum = crc32(sum, buf.data(), static_cast<size_t>(n));
        sha.update(buf.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    *crc = sum;
    *digest = sha.out();
    return 0;
}

bool all_zero(const uint8_t* bytes, size_t size)
{
    // Used by list_image to report an all-zero signature field as "none".
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// Lists the image and checks what the camera relies on: every name terminated and its slot's,
// every present entry inside the file, every present entry's CRC-32 and, in a signed image, its
// SHA-256. 0, or EXIT_BAD_IMAGE after a line on stderr for each fault.
int list_image(const std::string& path)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        complain("cannot read '%s': %s", path.c_str(), strerror(errno));
        return EXIT_BAD_IMAGE;
    }
    ImageHeader header;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // A file shorter than the header, or a short read of it, ends the listing before any entry is
    // looked at.
    if (file_size < IMAGE_HEADER_SIZE ||
        pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        complain("'%s' is not an UpgradeImage: shorter than its 2048-byte header", path.c_str());
        return EXIT_BAD_IMAGE;
    }
    const ImageManifest manifest = manifest_get(header);
    // A manifest that is present but in another format is listed, and counted as a fault below,
    // without its digests being checked.
    const bool signed_image = manifest_present(header) && manifest.format == MANIFEST_FORMAT;
    int faults = 0;
    printf("%s: %llu bytes, AI mask 0x%016llx\n", path.c_str(), static_cast<unsigned long long>(file_size),
           static_cast<unsigned long long>(uint64_t{header.ai_mask_hi} << 32 | header.ai_mask_lo));
    for (size_t i = 0; i < component_slots.size(); ++i) {
        const ComponentEntry& e = header.entries[i];
        const char* slot = component_slots[i].name.data();
        const bool terminated = memchr(e.name, '\0', sizeof e.name) != nullptr;
        // The name must end with a NUL inside its field and match its slot's name. The %.*s in the
        // message uses entry_name_length, so an unterminated name is printed without reading past
        // the field.
        if (!terminated || entry_name(e) != component_slots[i].name)
            faults += complain("'%s': entry %zu is named '%.*s', not '%s'", path.c_str(), i, entry_name_length(e),
                               e.name, slot) != 0;
        printf("%-4s %u.%u.%u.%u", slot, e.version >> 24, e.version >> 16 & 0xFF, e.version >> 8 & 0xFF,
               e.version & 0xFF);
        if (!entry_is_present(e)) {
            printf("  no data\n");
            if (signed_image && manifest.digests[i] != Digest{})
                faults += complain("'%s': entry %zu (%s) has no data but a SHA-256 in the manifest", path.c_str(), i,
                                   slot) != 0;
            continue;
        }
        printf("  %04u-%02u-%02u  offset 0x%08X  size %u  crc32 0x%08X", e.date >> 16, e.date >> 8 & 0xFF,
               e.date & 0xFF, e.offset, e.size, e.crc32);
        // The sum is widened to 64 bits so offset + size cannot wrap past a 32-bit value.
        if (uint64_t{e.offset} + e.size > file_size) {
            printf("  past the end\n");
            faults += complain("'%s': entry %zu (%s) runs past the end of the file", path.c_str(), i, slot) != 0;
            continue;
        }
        uint32_t sum;
        Digest digest;
        // A read failure ends the listing at once, unlike the other faults, which are counted and
        // the listing continues.
        if (component_sums(fd.get(), e, &sum, &digest) != 0) {
            printf("\n");
            complain("cannot read '%s': %s", path.c_str(), errno != 0 ? strerror(errno) : "it ended early");
            return EXIT_BAD_IMAGE;
        }
        // Unsigned images skip the SHA-256 comparison, and only its CRC decides.
        const bool digest_ok = !signed_image || digest == manifest.digests[i];
        printf("  %s", sum == e.crc32 ? "ok" : "CRC MISMATCH");
        if (signed_image)
            printf("  sha256 %s", digest_ok ? "ok" : "MISMATCH");
        printf("\n");
        if (sum != e.crc32)
            faults += complain("'%s': entry %zu (%s) has CRC-32 0x%08X, its header says 0x%08X", path.c_str(), i,
                               slot, sum, e.crc32) != 0;
        if (!digest_ok)
            faults += complain("'%s': entry %zu (%s) does not match its SHA-256 in the manifest", path.c_str(), i,
                               slot) != 0;
    }
    if (!manifest_present(header)) {
        printf("manifest  none\n");
    } else if (!signed_image) {
        printf("manifest  format %u\n", manifest.format);
        faults += complain("'%s': manifest format %u, not %u", path.c_str(), manifest.format, MANIFEST_FORMAT) != 0;
    } else {
        // The signature is only reported as present or absent. Listing has no key, so it cannot
        // verify it.
        printf("manifest  key id %s  security counter %u  signature %s\n", key_id_text(manifest.key_id).data(),
               manifest.security_counter, all_zero(manifest.signature, SIGNATURE_SIZE) ? "none" : "present");
    }
    return faults == 0 ? 0 : EXIT_BAD_IMAGE;
}

// r||s from DER as openssl writes it, each integer back to 32 bytes.
bool der_to_raw(const uint8_t* der, size_t length, uint8_t (&raw)[SIGNATURE_SIZE])
{
    // br_ecdsa_asn1_to_raw converts in place, so the DER is copied first. The caller's bytes then
    // stay intact to be tried as a raw r||s.
    uint8_t buf[2 * SIGNATURE_FILE_LIMIT];
    if (length > SIGNATURE_FILE_LIMIT)
        return false;
    memcpy(buf, der, length);
    const size_t n = br_ecdsa_asn1_to_raw(buf, length);
    // An odd length or one above SIGNATURE_SIZE cannot be split into two integers of 32 bytes
    // each.
    if (n == 0 || n % 2 != 0 || n > SIGNATURE_SIZE)
        return false;
    const size_t half = n / 2;
    memset(raw, 0, sizeof raw);
    // Each half is right-aligned in its 32 bytes with leading zeros. With n = 62, half is 31, so r
    // goes to raw[1, 32) and s to raw[33, 64).
    memcpy(raw + SIGNATURE_SIZE / 2 - half, buf, half);
    memcpy(raw + SIGNATURE_SIZE - half, buf + half, half);
    return true;
}

// Puts the signature file's signature into the header when it is key's over the header: read as
// DER, else as the raw 64 bytes (a raw r||s may happen to parse as DER).
bool take_signature(ImageHeader* header, const uint8_t* sig, size_t length, const PublicKey& key)
{
    ImageManifest manifest = manifest_get(*header);
    uint8_t raw[SIGNATURE_SIZE];
    const bool der = der_to_raw(sig, length, raw);
    // The DER reading is tried first, then the raw bytes when the file holds exactly
    // SIGNATURE_SIZE bytes. Each candidate is put into the header and verified. If neither
    // verifies, the header keeps the last one tried, but the caller then refuses without writing
    // anything.
    const std::array<const uint8_t*, 2> candidates{der ? raw : nullptr, length == SIGNATURE_SIZE ? sig : nullptr};
    for (const uint8_t* candidate : candidates) {
        if (!candidate)
            continue;
        memcpy(manifest.signature, candidate, SIGNATURE_SIZE);
        manifest_put(header, manifest);
        if (manifest_signature_valid(*header, key))
            return true;
    }
    return false;
}

// Completes an image packed with --digest-out with its signature. Everything is checked first:
// the manifest names the key, the components match their digests, the signature verifies; then
// the image is rewritten beside itself (the file a symbolic link names, keeping its mode) and
// renamed into place, so a refusal or failure leaves it as it was.
int attach_signature(const Options& opts)
{
    SigningKey key;
    if (int rc = load_public_key(opts.public_key, &key); rc != 0)
        return rc;
    uint8_t sig[SIGNATURE_FILE_LIMIT];
    const ssize_t sig_length = read_small(opts.signature_in, sig, sizeof sig);
    if (sig_length < 0)
        return EXIT_USAGE;
    if (static_cast<size_t>(sig_length) > sizeof sig)
        return complain("'%s' is no P-256 signature, DER or raw r||s: it is too large", opts.signature_in.c_str());

    const char* image = opts.image.c_str();
    // realpath resolves symbolic links, so the staged file replaces the target itself and the link
    // stays a link.
    std::unique_ptr<char, decltype(&free)> real(realpath(image, nullptr), free);
    if (!real)
        return complain("cannot read '%s': %s", image, strerror(errno));
    const Fd fd(open(real.get(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return complain("cannot read '%s': %s", image, strerror(errno));
    ImageHeader header;
    // The image must be a regular file at least as long as its header.
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(IMAGE_HEADER_SIZE) ||
        pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return complain("'%s' is not an UpgradeImage", image);
    const ImageManifest manifest = manifest_get(header);
    if (!manifest_present(header) || manifest.format != MANIFEST_FORMAT)
        return complain("'%s' has no manifest to sign: pack it with --public-key and --digest-out", image);
    // The key id check comes before any component is read.
    if (memcmp(manifest.key_id, key.pub.id.data(), KEY_ID_SIZE) != 0)
        return complain("'%s' names key %s in its manifest, '%s' is key %s", image,
                        key_id_text(manifest.key_id).data(), opts.public_key.c_str(), key_id_text(key.pub.id).data());
    for (size_t i = 0; i < component_slots.size(); ++i) {
        const ComponentEntry& e = header.entries[i];
        // digest stays all zero for an entry without data, so it matches only an all-zero manifest
        // digest.
        Digest digest{};
        uint32_t sum;
        // Bounds are checked before reading, and a short read counts as not inside the file.
        if (entry_is_present(e) && (uint64_t{e.offset} + e.size > static_cast<uint64_t>(st.st_size) ||
                                    component_sums(fd.get(), e, &sum, &digest) != 0))
            return complain("'%s': entry %zu (%s) is not inside the file", image, i, component_slots[i].name.data());
        if (digest != manifest.digests[i])
            return complain("'%s': entry %zu (%s) does not match its SHA-256 in the manifest", image, i,
                            component_slots[i].name.data());
    }
    if (!take_signature(&header, sig, static_cast<size_t>(sig_length), key.pub))
        return complain("'%s' is no signature of '%s' over the header of '%s'", opts.signature_in.c_str(),
                        opts.public_key.c_str(), image);

    Staged out(real.get());
    if (int rc = out.create(); rc != 0)
        return rc;
    // The new header is written first. Everything after it is copied unchanged from the old file,
    // so the components and their sums stay as they were checked above.
    if (!write_all(out.fd(), &header, sizeof header))
        return complain("cannot write '%s': %s", image, strerror(errno));
    std::array<uint8_t, 65536> buf;
    uint64_t copied = IMAGE_HEADER_SIZE;
    // Copies until pread returns 0 at end of file, retrying on EINTR.
    for (ssize_t n; (n = pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(copied))) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return complain("cannot read '%s': %s", image, strerror(errno));
        if (!write_all(out.fd(), buf.data(), static_cast<size_t>(n)))
            return complain("cannot write '%s': %s", image, strerror(errno));
        copied += static_cast<uint64_t>(n);
    }
    // A file that grew or shrank between fstat and the copy is refused, and Staged then removes
    // the partial copy.
    if (copied != static_cast<uint64_t>(st.st_size))
        return complain("cannot read '%s': %s", image, "it changed size while being signed");
    // The mask 07777 keeps all of the original permission bits, including setuid, setgid and
    // sticky.
    if (int rc = out.finish(st.st_mode & 07777); rc != 0)
        return rc;
    return out.place();
}

}  // namespace

// Parses the options, then hands --list and --signature-in off to their own functions. Packing
// runs its steps in order (load keys, open components, pack), each only while rc is still 0.
int main(int argc, char** argv)
{
    Options opts;
    int rc = parse_options(argc, argv, opts);
    if (rc == EXIT_HELP)
        return 0;
    // --list returns its own exit code: 0, or EXIT_BAD_IMAGE for a faulty or unreadable image.
    if (rc == 0 && !opts.list.empty())
        return list_image(opts.list);
    if (rc == 0 && !opts.signature_in.empty())
        return attach_signature(opts);
    SigningKey key;
    // parse_options lets at most one of --sign and --public-key through when packing, so key is
    // filled once.
    if (rc == 0 && !opts.sign.empty())
        rc = load_private_key(opts.sign, &key);
    if (rc == 0 && !opts.public_key.empty())
        rc = load_public_key(opts.public_key, &key);
    if (rc == 0)
        rc = open_components(opts);
    if (rc == 0)
        rc = pack(opts, key);
    // Descriptors opened by open_components are closed whether or not packing succeeded, including
    // after a failure partway through opening.
    for (const Component& c : opts.slots)
        if (c.fd >= 0)
            close(c.fd);
    return rc;
}
