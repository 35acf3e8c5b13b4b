// The three records the board sends after a reply code (the two kinds of
// status and the front-end test result), held by field name so a scenario can
// set any of them, and encoded to their wire layout.
//
// Thread use: a Record is a plain value; share it only read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltro::sim {

enum class FieldType {
    Flag,   // one bit of a flag byte
    Byte,   // C: one byte
    Word,   // S: big-endian 16 bits
    Long,   // L: big-endian 32 bits
    Float,  // F: board float
};

struct FieldDef {
    std::string name;
    FieldType type;
    size_t count;       // elements (arrays such as Fe_Vcc have 3)
    size_t wireOffset;  // of element 0
    int bit;            // Flag only
    size_t firstSlot;   // index of element 0 in Record::values
};

class RecordLayout {
  public:
    // Builds a layout from groups in wire order; see records.cpp.
    struct Item {
        FieldType type;
        std::vector<std::string> names;  // Flag: 8 names, bit 0 first; else one name
        size_t count = 1;
    };
    RecordLayout(std::string name, const std::vector<Item>& items);

    const std::string& name() const { return name_; }
    size_t wireSize() const { return wireSize_; }
    size_t slotCount() const { return slots_; }
    const std::vector<FieldDef>& fields() const { return fields_; }
    // nullptr when the record has no field of that name (names are case-sensitive).
    const FieldDef* Find(const std::string& fieldName) const;

  private:
    std::string name_;
    std::vector<FieldDef> fields_;
    size_t wireSize_ = 0;
    size_t slots_ = 0;
};

const RecordLayout& CcbStatusLayout();     // reply 0x13, 161 bytes
const RecordLayout& SbStatusLayout();      // reply 0xE9, 79 bytes
const RecordLayout& FeTestResultLayout();  // reply 0x4C, 36 bytes

// Values of one record. Integers are stored exactly as doubles.
class Record {
  public:
    explicit Record(const RecordLayout& layout);

    const RecordLayout& layout() const { return *layout_; }

    // Empty string on success, else why the value does not fit the field
    // ("no such field", "index out of range", "expected 0 or 1", ...).
    std::string Set(const std::string& fieldName, size_t index, double value);
    // Throws std::out_of_range for an unknown field or index.
    double Get(const std::string& fieldName, size_t index = 0) const;

    // Integers wrap to their width, so -1 in a 16-bit field is FF FF.
    std::vector<uint8_t> Encode() const;

  private:
    const RecordLayout* layout_;
    std::vector<double> values_;
};

// Check word of SbStatus's Startup (4 bytes) or Crash (2 bytes): CRC-16/XMODEM
// over the complemented bytes of the word, least significant byte first.
uint16_t StatusCheckWord(uint32_t word, size_t bytes);

// Sets StartupCrc and/or CrashCrc to match Startup and Crash.
void FillCheckWords(Record& sb, bool startup, bool crash);

}  // namespace veltro::sim
