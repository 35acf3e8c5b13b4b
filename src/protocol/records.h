// The fixed-layout records the board sends after the reply code of Status
// and TestFE, and the decoder that fills them from the wire.
//
// Each record is declared in the order of its struct description, so the
// natural layout of the structure is the layout DecodeStruct writes: fields
// are aligned to their own size from the start of the record, flag bytes hold
// eight one-bit fields, bit 0 first. The static_asserts below pin every offset
// so a change of a member cannot silently shift the decoder's writes.
//
// Thread use: plain data and free functions. DecodeStruct may show a message
// box, so it runs on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Reply 0x13 of Status: the board running its main program.
struct CcbStatus {
    int16_t Ccb_ID;
    int16_t Version[2];  // major, minor
    int16_t McType;
    uint8_t PwrAn : 1, PwrCK : 1, PwrLed : 1, PwrRpc : 1, PwrTrbBuf : 1, PwrTrbVcc : 1, PwrSO : 1,
        PwrDU : 1;
    uint8_t PwrDD : 1, PwrSBCK : 1, PwrTH : 1, TTCrdy : 1, PwrFlash : 1, EnTtcCkMuxB1w : 1,
        QPLL1rdy : 1, QPLL2rdy : 1;
    int8_t PwrTrb;
    int8_t PwrRob;
    uint8_t AlrmPwrAn : 1, AlrmPwrCK : 1, AlrmPwrLed : 1, AlrmPwrRpc : 1, AlrmPwrTrbBuf : 1,
        AlrmPwrTrbVcc : 1, AlrmPwrSO : 1, AlrmPwrDU : 1;
    uint8_t AlrmPwrDD : 1, AlrmPwrSBCK : 1, AlrmPwrTH : 1, AlrmTTC : 1, AlrmPwrFlash : 1,
        AlrmB1w : 1, AlrmQPLL1 : 1, AlrmQPLL2 : 1;
    int8_t AlrmPwrTrb;
    int8_t AlrmPwrRob;
    int8_t AlrmTempTrb;
    int8_t AlrmTempRob;
    int32_t LoseLockCount;
    uint32_t RamAddr;
    int32_t SeuRam;
    uint16_t IntRamAddr;
    int32_t SeuIntRam;
    int32_t SeuBTI;
    int32_t SeuTRACO;
    int32_t SeuLUT;
    int32_t SeuTSS;
    float Vccin;
    float Vddin;
    float Vcc;
    float Vdd;
    float Tp1L;
    float Tp1H;
    float Tp2L;
    float Tp2H;
    float Fe_Vcc[3];
    float Fe_Vdd[3];
    // Sent by the board, decoded, not used by the tests.
    float ExtraReadings[9];
    int16_t ExtraWords[6];
    float ExtraReading;
    uint8_t ExtraByte;
};

// Reply 0xE9 of Status: the board's start-up program, before Run "sb".
struct SbStatus {
    int8_t RSR;
    uint16_t SB_ID;
    int16_t VERSION[2];  // major, minor
    uint8_t EUartIRQ : 1, TTCi2c : 1, CpldTtc : 1, QpllARdy : 1, QpllBRdy : 1, QpllAChng : 1,
        QpllBChng : 1, EnMuxTtcCk : 1;
    uint8_t IUart : 1, EUartA : 1, EUartB : 1, ExtRam : 1, Flash : 1, AutoRun : 1, TTCrxRdy : 1,
        LinkAutoset : 1;
    int16_t PwrRam;
    int16_t ErrRam;
    int16_t vErrRam;
    int16_t PwrFlash;
    int16_t FlashID;
    int16_t LinkOfs;
    int16_t LinkHyst;
    int16_t LinkAmp;
    int16_t LinkThr;
    int32_t SEUCounter;
    uint32_t RefreshAddr;
    uint32_t Startup;
    uint16_t StartupCrc;
    uint16_t Crash;
    uint16_t CrashCrc;
    int16_t PwrAnalog;
    float Vccin;
    float Vddin;
    float Vcc;
    float Vdd;
    float Tp1H;  // H before L here, unlike CcbStatus
    float Tp1L;
    float Tp2H;
    float Tp2L;
};

// Reply 0x4C of TestFE.
struct FeTestResult {
    int16_t FeTestI2C[3];
    int16_t SlPresMsk[3];
    uint32_t SlBrdPresMsk[3];
    uint32_t SlExBrdMsk[3];
};

namespace veltro::protocol {

inline constexpr char kCcbStatusDescription[] =
    "SSSSCCCCCCCCCCLLLSLLLLLFFFFFFFFFFFFFFFFFFFFFFFSSSSSSFC";
inline constexpr char kSbStatusDescription[] = "CSSSCCSSSSSSSSSLLLSSSSFFFFFFFF";
inline constexpr char kFeTestResultDescription[] = "SSSSSSLLLLLL";

// Bytes one description letter takes on the wire and in the record; 0 for a
// letter other than C, S, L, F (either case).
constexpr size_t FieldWidth(char letter) {
    switch (letter) {
        case 'C':
        case 'c':
            return 1;
        case 'S':
        case 's':
            return 2;
        case 'L':
        case 'l':
        case 'F':
        case 'f':
            return 4;
        default:
            return 0;
    }
}

// Bytes a description takes on the wire; 0 for a description with a letter
// other than C, S, L, F (either case).
constexpr size_t WireSize(const char* description) {
    size_t size = 0;
    for (const char* p = description; *p != '\0'; ++p) {
        const size_t width = FieldWidth(*p);
        if (width == 0) {
            return 0;
        }
        size += width;
    }
    return size;
}

inline constexpr size_t kCcbStatusWireSize = WireSize(kCcbStatusDescription);
inline constexpr size_t kSbStatusWireSize = WireSize(kSbStatusDescription);
inline constexpr size_t kFeTestResultWireSize = WireSize(kFeTestResultDescription);
static_assert(kCcbStatusWireSize == 161);
static_assert(kSbStatusWireSize == 79);
static_assert(kFeTestResultWireSize == 36);

// Room for whichever record a Status reply carries; the reply code tells
// which member holds it.
union StatusRecord {
    CcbStatus Ccb;
    SbStatus Sb;
    FeTestResult Fe;
};

// The check words of SbStatus: CRC-16/XMODEM over the complemented bytes of
// the word, least significant byte first.
bool StartupCheckOk(const SbStatus& status);
bool CrashCheckOk(const SbStatus& status);

}  // namespace veltro::protocol

// Fills `record` (recordSize bytes) from the wire block `data` (dataSize
// bytes) field by field as `description` says. A description the record or
// the block cannot hold, or a letter other than C/S/L/F, is a fault of the
// program: it shows "Software error: Invalid struct description" and throws
// veltro::platform::UserException; fields before the fault are written, none
// after, and nothing outside the record or the block is touched. Callers
// check a board reply's length before decoding it.
void DecodeStruct(void* record, size_t recordSize, const uint8_t* data, size_t dataSize,
                  const char* description);

template <typename Record>
void DecodeStruct(Record& record, const uint8_t* data, size_t dataSize, const char* description) {
    static_assert(std::is_trivially_copyable_v<Record> && !std::is_pointer_v<Record>,
                  "DecodeStruct fills a plain record");
    DecodeStruct(static_cast<void*>(&record), sizeof(Record), data, dataSize, description);
}

// The board's 4-byte number: sign and 15-bit magnitude, then an exponent with
// a bias of 15. Both words in host order.
void DecodeFloat(uint16_t mantissa, uint16_t exponent, float& out);

// The layout DecodeStruct produces, member by member.
static_assert(offsetof(CcbStatus, Ccb_ID) == 0);
static_assert(offsetof(CcbStatus, Version) == 2);
static_assert(offsetof(CcbStatus, McType) == 6);
static_assert(offsetof(CcbStatus, PwrTrb) == 10);  // two flag bytes at 8 and 9
static_assert(offsetof(CcbStatus, PwrRob) == 11);
static_assert(offsetof(CcbStatus, AlrmPwrTrb) == 14);  // two flag bytes at 12 and 13
static_assert(offsetof(CcbStatus, AlrmPwrRob) == 15);
static_assert(offsetof(CcbStatus, AlrmTempTrb) == 16);
static_assert(offsetof(CcbStatus, AlrmTempRob) == 17);
static_assert(offsetof(CcbStatus, LoseLockCount) == 20);
static_assert(offsetof(CcbStatus, RamAddr) == 24);
static_assert(offsetof(CcbStatus, SeuRam) == 28);
static_assert(offsetof(CcbStatus, IntRamAddr) == 32);
static_assert(offsetof(CcbStatus, SeuIntRam) == 36);
static_assert(offsetof(CcbStatus, SeuBTI) == 40);
static_assert(offsetof(CcbStatus, SeuTRACO) == 44);
static_assert(offsetof(CcbStatus, SeuLUT) == 48);
static_assert(offsetof(CcbStatus, SeuTSS) == 52);
static_assert(offsetof(CcbStatus, Vccin) == 56);
static_assert(offsetof(CcbStatus, Vddin) == 60);
static_assert(offsetof(CcbStatus, Vcc) == 64);
static_assert(offsetof(CcbStatus, Vdd) == 68);
static_assert(offsetof(CcbStatus, Tp1L) == 72);
static_assert(offsetof(CcbStatus, Tp1H) == 76);
static_assert(offsetof(CcbStatus, Tp2L) == 80);
static_assert(offsetof(CcbStatus, Tp2H) == 84);
static_assert(offsetof(CcbStatus, Fe_Vcc) == 88);
static_assert(offsetof(CcbStatus, Fe_Vdd) == 100);
static_assert(offsetof(CcbStatus, ExtraReadings) == 112);
static_assert(offsetof(CcbStatus, ExtraWords) == 148);
static_assert(offsetof(CcbStatus, ExtraReading) == 160);
static_assert(offsetof(CcbStatus, ExtraByte) == 164);
static_assert(sizeof(CcbStatus) == 168 && alignof(CcbStatus) == 4);

static_assert(offsetof(SbStatus, RSR) == 0);
static_assert(offsetof(SbStatus, SB_ID) == 2);  // one-byte gap after RSR
static_assert(offsetof(SbStatus, VERSION) == 4);
static_assert(offsetof(SbStatus, PwrRam) == 10);  // two flag bytes at 8 and 9
static_assert(offsetof(SbStatus, ErrRam) == 12);
static_assert(offsetof(SbStatus, vErrRam) == 14);
static_assert(offsetof(SbStatus, PwrFlash) == 16);
static_assert(offsetof(SbStatus, FlashID) == 18);
static_assert(offsetof(SbStatus, LinkOfs) == 20);
static_assert(offsetof(SbStatus, LinkHyst) == 22);
static_assert(offsetof(SbStatus, LinkAmp) == 24);
static_assert(offsetof(SbStatus, LinkThr) == 26);
static_assert(offsetof(SbStatus, SEUCounter) == 28);
static_assert(offsetof(SbStatus, RefreshAddr) == 32);
static_assert(offsetof(SbStatus, Startup) == 36);
static_assert(offsetof(SbStatus, StartupCrc) == 40);
static_assert(offsetof(SbStatus, Crash) == 42);
static_assert(offsetof(SbStatus, CrashCrc) == 44);
static_assert(offsetof(SbStatus, PwrAnalog) == 46);
static_assert(offsetof(SbStatus, Vccin) == 48);
static_assert(offsetof(SbStatus, Vddin) == 52);
static_assert(offsetof(SbStatus, Vcc) == 56);
static_assert(offsetof(SbStatus, Vdd) == 60);
static_assert(offsetof(SbStatus, Tp1H) == 64);
static_assert(offsetof(SbStatus, Tp1L) == 68);
static_assert(offsetof(SbStatus, Tp2H) == 72);
static_assert(offsetof(SbStatus, Tp2L) == 76);
static_assert(sizeof(SbStatus) == 80 && alignof(SbStatus) == 4);

static_assert(offsetof(FeTestResult, FeTestI2C) == 0);
static_assert(offsetof(FeTestResult, SlPresMsk) == 6);
static_assert(offsetof(FeTestResult, SlBrdPresMsk) == 12);
static_assert(offsetof(FeTestResult, SlExBrdMsk) == 24);
static_assert(sizeof(FeTestResult) == 36 && alignof(FeTestResult) == 4);

static_assert(std::is_trivially_copyable_v<CcbStatus> && std::is_standard_layout_v<CcbStatus>);
static_assert(std::is_trivially_copyable_v<SbStatus> && std::is_standard_layout_v<SbStatus>);
static_assert(std::is_trivially_copyable_v<FeTestResult> &&
              std::is_standard_layout_v<FeTestResult>);
static_assert(sizeof(veltro::protocol::StatusRecord) == sizeof(CcbStatus) &&
              alignof(veltro::protocol::StatusRecord) == 4);
