/*
 * Describes each board record's wire layout as named fields with byte offsets, flag bits and value
 * slots. It keeps a record's values as doubles in those slots and turns them into the bytes the
 * board sends. A RecordLayout is built once from groups given in wire order. Each Record points at
 * one layout, checks every Set against the field's type, and Encode walks the layout's fields to
 * place each value at its offset. FillCheckWords recomputes the status check words from the
 * Startup and Crash words after those change.
 */
#include "sim/records.h"

#include <cmath>
#include <stdexcept>

#include "platform/crc16.h"
#include "sim/board_float.h"

namespace veltro::sim {

namespace {

using T = FieldType;

// Width of one element on the wire; a Flag reports one byte because all eight flags of a group
// share that byte.
size_t WireBytes(FieldType type) {
    switch (type) {
        case T::Flag:
        case T::Byte:
            return 1;
        case T::Word:
            return 2;
        case T::Long:
        case T::Float:
            return 4;
    }
    return 0;
}

// isfinite is needed because the floor of an infinity equals itself and would pass the second
// test.
bool IsIntegral(double v) {
    return std::isfinite(v) && std::floor(v) == v;
}

// Empty string when v fits the type. Integer ranges take both the signed and the unsigned reading
// of the width, so a Word accepts -1 as well as 65535, and Encode writes both as FF FF.
std::string CheckValue(FieldType type, double v) {
    switch (type) {
        case T::Flag:
            return (v == 0.0 || v == 1.0) ? "" : "expected 0 or 1";
        case T::Byte:
            return (IsIntegral(v) && v >= -128 && v <= 255) ? "" : "expected an integer -128..255";
        case T::Word:
            return (IsIntegral(v) && v >= -32768 && v <= 65535)
                       ? ""
                       : "expected an integer -32768..65535";
        case T::Long:
            return (IsIntegral(v) && v >= -2147483648.0 && v <= 4294967295.0)
                       ? ""
                       : "expected an integer -2147483648..4294967295";
        case T::Float:
            return std::isfinite(v) ? "" : "expected a finite number";
    }
    return "unknown field type";
}

}  // namespace

RecordLayout::RecordLayout(std::string name, const std::vector<Item>& items)
    : name_(std::move(name)) {
    // offset counts wire bytes and slots_ counts doubles in the record's values; they advance
    // differently because a flag takes a whole slot but only one bit.
    size_t offset = 0;
    for (const Item& item : items) {
        // A flag group fills one byte: each name takes the next bit, bit 0 first, and its own
        // slot, and the offset moves by one byte however many names there are.
        if (item.type == T::Flag) {
            for (size_t bit = 0; bit < item.names.size(); ++bit) {
                fields_.push_back(
                    {item.names[bit], T::Flag, 1, offset, static_cast<int>(bit), slots_});
                ++slots_;
            }
            offset += 1;
            continue;
        }
        // Every name of a non-flag group gets count elements back to back; {Float, {Fe_Vcc,
        // Fe_Vdd}, 3} gives Fe_Vcc 12 bytes and 3 slots, then Fe_Vdd right after it.
        for (const std::string& n : item.names) {
            fields_.push_back({n, item.type, item.count, offset, 0, slots_});
            slots_ += item.count;
            offset += WireBytes(item.type) * item.count;
        }
    }
    wireSize_ = offset;
}

const FieldDef* RecordLayout::Find(const std::string& fieldName) const {
    for (const FieldDef& f : fields_) {
        if (f.name == fieldName) {
            return &f;
        }
    }
    return nullptr;
}

const RecordLayout& CcbStatusLayout() {
    // Built on first call and kept for the program's life, so a Record may hold a pointer to it.
    // Summing the groups gives 161 bytes, with ExtraByte at offset 160.
    static const RecordLayout layout(
        "CcbStatus",
        {
            {T::Word, {"Ccb_ID"}},
            {T::Word, {"Version"}, 2},
            {T::Word, {"McType"}},
            {T::Flag,
             {"PwrAn", "PwrCK", "PwrLed", "PwrRpc", "PwrTrbBuf", "PwrTrbVcc", "PwrSO", "PwrDU"}},
            {T::Flag,
             {"PwrDD", "PwrSBCK", "PwrTH", "TTCrdy", "PwrFlash", "EnTtcCkMuxB1w", "QPLL1rdy",
              "QPLL2rdy"}},
            {T::Byte, {"PwrTrb", "PwrRob"}},
            {T::Flag,
             {"AlrmPwrAn", "AlrmPwrCK", "AlrmPwrLed", "AlrmPwrRpc", "AlrmPwrTrbBuf",
              "AlrmPwrTrbVcc", "AlrmPwrSO", "AlrmPwrDU"}},
            {T::Flag,
             {"AlrmPwrDD", "AlrmPwrSBCK", "AlrmPwrTH", "AlrmTTC", "AlrmPwrFlash", "AlrmB1w",
              "AlrmQPLL1", "AlrmQPLL2"}},
            {T::Byte, {"AlrmPwrTrb", "AlrmPwrRob", "AlrmTempTrb", "AlrmTempRob"}},
            {T::Long, {"LoseLockCount", "RamAddr", "SeuRam"}},
            {T::Word, {"IntRamAddr"}},
            {T::Long, {"SeuIntRam", "SeuBTI", "SeuTRACO", "SeuLUT", "SeuTSS"}},
            {T::Float, {"Vccin", "Vddin", "Vcc", "Vdd", "Tp1L", "Tp1H", "Tp2L", "Tp2H"}},
            {T::Float, {"Fe_Vcc", "Fe_Vdd"}, 3},
            // Readings and words the tester decodes but never uses.
            {T::Float, {"Extra"}, 9},
            {T::Word, {"ExtraWords"}, 6},
            {T::Float, {"ExtraReading"}},
            {T::Byte, {"ExtraByte"}},
        });
    return layout;
}

const RecordLayout& SbStatusLayout() {
    static const RecordLayout layout(
        "SbStatus",
        {
            {T::Byte, {"RSR"}},
            {T::Word, {"SB_ID"}},
            {T::Word, {"VERSION"}, 2},
            {T::Flag,
             {"EUartIRQ", "TTCi2c", "CpldTtc", "QpllARdy", "QpllBRdy", "QpllAChng", "QpllBChng",
              "EnMuxTtcCk"}},
            {T::Flag,
             {"IUart", "EUartA", "EUartB", "ExtRam", "Flash", "AutoRun", "TTCrxRdy",
              "LinkAutoset"}},
            {T::Word,
             {"PwrRam", "ErrRam", "vErrRam", "PwrFlash", "FlashID", "LinkOfs", "LinkHyst",
              "LinkAmp", "LinkThr"}},
            {T::Long, {"SEUCounter", "RefreshAddr", "Startup"}},
            {T::Word, {"StartupCrc", "Crash", "CrashCrc", "PwrAnalog"}},
            {T::Float, {"Vccin", "Vddin", "Vcc", "Vdd", "Tp1H", "Tp1L", "Tp2H", "Tp2L"}},
        });
    return layout;
}

const RecordLayout& FeTestResultLayout() {
    // Two Words of 3 elements (12 bytes), then two Longs of 3 (24 bytes): 36 bytes.
    static const RecordLayout layout("FeTestResult",
                                     {
                                         {T::Word, {"FeTestI2C", "SlPresMsk"}, 3},
                                         {T::Long, {"SlBrdPresMsk", "SlExBrdMsk"}, 3},
                                     });
    return layout;
}

// Every slot starts at zero, so fields nobody sets encode as zero bytes or cleared bits.
Record::Record(const RecordLayout& layout) : layout_(&layout), values_(layout.slotCount(), 0.0) {}

std::string Record::Set(const std::string& fieldName, size_t index, double value) {
    const FieldDef* f = layout_->Find(fieldName);
    if (f == nullptr) {
        return "no such field in " + layout_->name();
    }
    // The index is checked before the value so firstSlot + index never reaches the next field's
    // slots.
    if (index >= f->count) {
        return "index out of range (the field has " + std::to_string(f->count) + " elements)";
    }
    std::string why = CheckValue(f->type, value);
    if (!why.empty()) {
        return why;
    }
    values_[f->firstSlot + index] = value;
    return "";
}

// Unlike Set, which reports a miss as text, a miss here throws.
double Record::Get(const std::string& fieldName, size_t index) const {
    const FieldDef* f = layout_->Find(fieldName);
    if (f == nullptr || index >= f->count) {
        throw std::out_of_range(layout_->name() + " has no field " + fieldName + "[" +
                                std::to_string(index) + "]");
    }
    return values_[f->firstSlot + index];
}

std::vector<uint8_t> Record::Encode() const {
    // Starts zeroed so flag bits can be ORed in one field at a time and unused bits stay clear.
    std::vector<uint8_t> out(layout_->wireSize(), 0);
    for (const FieldDef& f : layout_->fields()) {
        const size_t width = WireBytes(f.type);
        for (size_t i = 0; i < f.count; ++i) {
            const double v = values_[f.firstSlot + i];
            uint8_t* at = out.data() + f.wireOffset + i * width;
            // A flag sets its bit only when nonzero; Set allows only 0 or 1 here.
            if (f.type == T::Flag) {
                if (v != 0.0) {
                    *at = static_cast<uint8_t>(*at | (1u << f.bit));
                }
                continue;
            }
            if (f.type == T::Float) {
                const auto bytes = EncodeBoardFloat(v);
                for (size_t k = 0; k < 4; ++k) {
                    at[k] = bytes[k];
                }
                continue;
            }
            // Two's complement of negative values, then the low bytes big-endian.
            const auto raw = static_cast<uint64_t>(static_cast<int64_t>(v));
            // Example: -1 in a Word gives raw all ones and bytes FF FF; 300 gives 01 2C.
            for (size_t k = 0; k < width; ++k) {
                at[k] = static_cast<uint8_t>(raw >> (8 * (width - 1 - k)));
            }
        }
    }
    return out;
}

// Byte i is bits 8i..8i+7 of word, complemented before it reaches the CRC; for word 0x1234 and
// bytes 2 the CRC sees 0xCB, then 0xED.
uint16_t StatusCheckWord(uint32_t word, size_t bytes) {
    uint16_t crc = 0;
    for (size_t i = 0; i < bytes; ++i) {
        CrcUpdate(crc, static_cast<uint8_t>(~(word >> (8 * i))));
    }
    return crc;
}

void FillCheckWords(Record& sb, bool startup, bool crash) {
    if (startup) {
        // Startup is a Long, so its value fits uint32 after the int64 step. The CRC is at most
        // 65535, inside a Word's range, so Set accepts it.
        const auto word = static_cast<uint32_t>(static_cast<int64_t>(sb.Get("Startup")));
        sb.Set("StartupCrc", 0, StatusCheckWord(word, 4));
    }
    if (crash) {
        const auto word = static_cast<uint32_t>(static_cast<int64_t>(sb.Get("Crash")));
        // Only the low 16 bits of Crash feed the 2-byte check word.
        sb.Set("CrashCrc", 0, StatusCheckWord(word & 0xFFFF, 2));
    }
}

}  // namespace veltro::sim
