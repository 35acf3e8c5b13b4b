/*
 * Maps a PortConfig record to and from the "Config" section of a profile, with every value stored
 * as text. LoadConfig reads each key with its default through Get, then turns the text into
 * numbers with hand-written parsers that do not depend on the locale. SaveConfig formats the
 * numbers back, printing the stop bits with one decimal inside a C-locale scope. The port kind is
 * stored as one of four words and matched without regard to letter case; neither direction checks
 * ranges.
 */
#include "settings/config.h"

#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kSection = "Config";
// A word's position in this array is its port kind value, and both KindOf and PortKindWord index
// it that way.
constexpr const char* kKindWords[] = {"PRIMARY", "SECONDARY", "TCP_IP", "TCP_IPM5"};

// The C locale for this thread while it lives: a window toolkit may have set
// the user's locale, whose decimal comma would change the file's format.
class CLocaleScope {
  public:
    // If newlocale fails, c_ stays null, the thread keeps its current locale, and the destructor
    // does nothing.
    CLocaleScope() : c_(::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {
        if (c_ != static_cast<locale_t>(nullptr)) {
            old_ = ::uselocale(c_);
        }
    }
    ~CLocaleScope() {
        if (c_ != static_cast<locale_t>(nullptr)) {
            ::uselocale(old_);
            ::freelocale(c_);
        }
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t c_;
    locale_t old_ = static_cast<locale_t>(nullptr);
};

bool IsSpace(char c) {
    // The range '\t'..'\r' covers tab, newline, vertical tab, form feed and carriage return, the
    // same set isspace gives in the C locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal integer with an optional sign after leading white space, read up to
// the first character that is not part of it; none gives 0. A value beyond
// 32 bits stops at the 32-bit limit, as the integer reading it replaces did.
int32_t IntegerValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t magnitude = 0;
    // Once the magnitude reaches 2^31 it stops growing, so no run of digits can overflow int64.
    // Because 2^31 itself is kept, "-2147483648" gives exactly INT32_MIN, while "99999999999"
    // stops at 9999999999 and is clamped to INT32_MAX.
    constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        if (magnitude < kCap) {
            magnitude = magnitude * 10 + (text[i] - '0');
        }
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Decimal number with optional sign, fraction and exponent, read like the
// integers; words such as "inf" or "nan" and hexadecimal forms are no number.
float DecimalValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    // The sign stays in the slice handed to strtod.
    const size_t begin = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            ++digits;
        }
    }
    // A lone sign or "." gives 0 here, so strtod never sees a word it could read as infinity or
    // NaN. For "0x10" only the leading "0" is counted, which gives 0.
    if (digits == 0) {
        return 0.0f;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        // The exponent is taken only when at least one digit follows it, so "2e" and "2e+" both
        // read as "2".
        if (j < text.size() && IsDigit(text[j])) {
            while (j < text.size() && IsDigit(text[j])) {
                ++j;
            }
            i = j;
        }
    }
    // strtod gets only the prefix checked above, so whatever trails the number has no effect on
    // the result.
    const std::string number = text.substr(begin, i - begin);
    double value = 0.0;
    {
        // Under the C locale strtod reads '.' as the decimal point whatever locale the process has
        // set.
        CLocaleScope c;
        value = std::strtod(number.c_str(), nullptr);
    }
    // Beyond the float's range the conversion is undefined: say infinity.
    if (value > FLT_MAX) {
        return HUGE_VALF;
    }
    if (value < -FLT_MAX) {
        return -HUGE_VALF;
    }
    return static_cast<float>(value);
}

std::string Get(const veltro::platform::Profile& profile, const char* key, const char* def) {
    return profile.GetString(kSection, key, def);
}

std::string Decimal(int32_t value) {
    // Sixteen bytes hold the longest result, "-2147483648", plus its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

// A word must match a table entry letter for letter to its end, with a-z taken as upper case:
// "tcp_ip" gives 2, but "TCP" or an empty word matches nothing and falls back to kPortPrimary.
int KindOf(const std::string& word) {
    for (int kind = 0; kind < 4; ++kind) {
        const char* w = kKindWords[kind];
        size_t i = 0;
        for (; i < word.size() && w[i] != '\0'; ++i) {
            char c = word[i];
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            if (c != w[i]) {
                break;
            }
        }
        if (i == word.size() && w[i] == '\0') {
            return kind;
        }
    }
    return kPortPrimary;
}

}  // namespace

const char* PortKindWord(int kind) {
    return kind >= 0 && kind < 4 ? kKindWords[kind] : kKindWords[kPortPrimary];
}

void LoadConfig(const veltro::platform::Profile& profile, PortConfig& out) {
    // PktMode and SyncMode are not read from the profile; they are fixed at 1 and 0.
    out.PortKind = KindOf(Get(profile, "CCB_Port", "SECONDARY"));
    // A negative text becomes a large unsigned value through the cast: "-1" gives 4294967295.
    out.Baud = static_cast<uint32_t>(IntegerValue(Get(profile, "Baud", "38400")));
    out.ByteSize = IntegerValue(Get(profile, "ByteSize", "8"));
    const std::string parity = Get(profile, "Parity", "d");
    // Only the first character is kept, and an empty value gives '\0'.
    out.Parity = parity.empty() ? '\0' : parity[0];
    out.Port = Get(profile, "Port", "COM1:");
    out.PktMode = 1;
    out.RxBufSz = static_cast<uint32_t>(IntegerValue(Get(profile, "RxBufSz", "4096")));
    out.StopBit = DecimalValue(Get(profile, "StopBit", "1"));
    out.SyncMode = 0;
    out.TxBufSz = static_cast<uint32_t>(IntegerValue(Get(profile, "TxBufSz", "512")));
    out.RemoteHost = Get(profile, "RemoteHost", PortConfig().RemoteHost.c_str());
    out.RemotePort = IntegerValue(Get(profile, "RemotePort", "18888"));
    // Only the low 16 bits are kept: "65536" gives 0, and "-1" gives 65535.
    out.IDCCB = static_cast<uint16_t>(IntegerValue(Get(profile, "IDCCB", "65535")) & 0xFFFF);
    out.TcpTimeout = IntegerValue(Get(profile, "TCP/IP_Timeout", "5000"));
}

void SaveConfig(veltro::platform::Profile& profile, const PortConfig& in) {
    char stopBit[64];
    {
        CLocaleScope c;
        // One decimal is enough for stop bits such as 1.5 ("1.5") or 2 ("2.0"), and the C locale
        // keeps the '.' that DecimalValue expects when reading back.
        std::snprintf(stopBit, sizeof stopBit, "%.1f", static_cast<double>(in.StopBit));
    }
    // The unsigned fields go out as "%d" of their 32 bits, which reads back to the same bits.
    const std::string parity = in.Parity == '\0' ? std::string() : std::string(1, in.Parity);
    profile.SetString(kSection, "CCB_Port", PortKindWord(in.PortKind));
    // For example, a Baud of 3000000000 is written as "-1294967296", which LoadConfig reads and
    // casts back to 3000000000.
    profile.SetString(kSection, "Baud", Decimal(static_cast<int32_t>(in.Baud)));
    profile.SetString(kSection, "ByteSize", Decimal(in.ByteSize));
    profile.SetString(kSection, "Parity", parity);
    profile.SetString(kSection, "Port", in.Port);
    profile.SetString(kSection, "RxBufSz", Decimal(static_cast<int32_t>(in.RxBufSz)));
    profile.SetString(kSection, "StopBit", stopBit);
    profile.SetString(kSection, "TxBufSz", Decimal(static_cast<int32_t>(in.TxBufSz)));
    profile.SetString(kSection, "RemoteHost", in.RemoteHost);
    profile.SetString(kSection, "RemotePort", Decimal(in.RemotePort));
    profile.SetString(kSection, "IDCCB", Decimal(in.IDCCB));
    profile.SetString(kSection, "TCP/IP_Timeout", Decimal(in.TcpTimeout));
}
