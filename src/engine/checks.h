// The check table: every check the five tests make, one row each, grouped by
// test and in the order the test makes them. A row names the limit entry it
// is judged against (name, unit and bounds live in limits.h, under the id the
// history keeps), the position of the reading, the text a failure appends
// (ids of strings.h) and what it reads. The tests hand what they read to the
// checker (diagnosis.h); none of them judges a value or picks a text itself.
//
// One limit entry may serve several rows (the noise limit serves all 32
// channels); a row has one limit, one index and one text.
//
// Thread use: constant data, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/limits.h"
#include "protocol/records.h"

namespace veltro::engine {

// What a failed check appends to InfoText.
struct CheckText {
    int id = 0;            // string table id; 0: the check fails without a text
    int param = -1;        // the part after text 106; the channel of text 125
    bool dacBits = false;  // then one text per bit the DAC word has clear
};

template <typename Reading>
struct Check {
    LimitId limit;
    int index;  // channel, front end, word or register position; -1 none
    CheckText text;
    // The value judged and reported, taken from what the test read.
    double (*read)(const Reading& reading, int index);
    // A verdict of its own (the check words) in place of the limit's bounds.
    bool (*passes)(const Reading& reading) = nullptr;
};

template <typename Reading>
using CheckTable = std::vector<Check<Reading>>;

// ------------------------------------------------- what the tests read ----

constexpr int kAdcChannels = 32;

// The ADC/DAC test's inputs: the first reading and the largest spread of the
// later ones from it, per channel.
struct AdcInputs {
    std::array<uint16_t, kAdcChannels> first{};
    std::array<uint16_t, kAdcChannels> noise{};
};

// The errors bytes of one CmdI2C pass, one per word.
using I2cErrors = std::array<uint8_t, 2>;

// The ten TTCrx registers (0, 1, 2, 4, 16..21) and the identifier taken from them.
constexpr int kTtcRegisterCount = 10;
struct TtcRegisters {
    std::array<uint8_t, kTtcRegisterCount> bytes{};
    int ccbId = -1;
};

// ------------------------------------------------------------ the table ----

// Comm: the start-up status, once.
const CheckTable<SbStatus>& StartupStatusChecks();

// Pwr: the running status, every cycle.
const CheckTable<CcbStatus>& RunningStatusChecks();

// ADC/DAC: the TestDAC word; then each channel, its noise before its level.
const CheckTable<uint16_t>& DacWordChecks();
struct AdcChannelChecks {
    Check<AdcInputs> noise;
    Check<AdcInputs> level;
};
const std::array<AdcChannelChecks, kAdcChannels>& AdcChecks();

// Bus, every pass: the errors bytes of CmdI2C in mode 0 and in mode 1, the
// front-end report, the fine delay.
const CheckTable<I2cErrors>& I2cChecks(int mode);
const CheckTable<FeTestResult>& FrontEndChecks();
const CheckTable<uint8_t>& FineDelayChecks();

// TTCrx: every identifier read; then the registers and the board identifier.
const CheckTable<uint32_t>& JtagIdChecks();
const CheckTable<TtcRegisters>& RegisterChecks();

// Every row above with its test slot, in run order: the table as one list.
struct CheckRow {
    int test;
    LimitId limit;
    int index;
    CheckText text;
};
std::vector<CheckRow> AllChecks();

}  // namespace veltro::engine
