// The texts the operator reads, written out here on their own so that the
// engine's string table and transcript lines are checked against an
// independent copy rather than against themselves.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace veltro::testing {

// Returns the diagnosis texts keyed by id, 103 to 143. A reference to one shared map is handed
// back, so callers never copy the table unless they choose to.
inline const std::map<int, std::string>& ExpectedStrings() {
    // A function-local static is built on the first call only, and C++ makes that first build
    // thread-safe. Every later call returns the same map.
    static const std::map<int, std::string> table = {
        {103, "Inizializzazione network non riuscita."},
        {104, "ZAR sheet2: IC56, J46.\r\n"},
        {105, "ZAR sheet2: IC56, J46, net IRQ_UARTb.\r\n"},
        {106, "Unexpected problen on "},
        {107, "IC55 FPGA not programmed, or problem on J46\r\n"},
        {108,
         "LINK_CCB: TSV1, IC5, IC6, J7 and relative passive components,\r\nor fiber not "
         "connected.\r\nCCBSheet2: J45, J44\r\nCCB sheet3: IC9, net THR_RX\r\n"},
        {109,
         "Analog power problem.\r\nCCB sheet1: IC5, TR4,  and relative passive "
         "component.\r\nCCB sheet4,5,6: all component\r\n"},
        {110, "Start up power on problem\r\n"},
        {111, "Software crash problem.\r\n"},
        {112, "Input VCC too low or problem on analog input:\nNet IN(21)\r\n"},
        {113, "Input VDD too low or problem on analog input:\nNet IN(20)\r\n"},
        {114, "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n"},
        {115, "Vcc out of tolerace or problem on analog input:\nNet IN(22)\r\n"},
        {116,
         "ZAR sheet4: DZ1 and relative passive components,\nor problem on net IN(26), "
         "IN(28)\r\n"},
        {117,
         "ZAR sheet4: DZ2 and relative passive components,\r\nor problem on net IN(27), "
         "IN(30)\r\n"},
        {118,
         "Problem on power CK.\r\nCCB sheet1: IC6 and relative passive components.\r\nCCB "
         "sheet7: all components\r\n"},
        {119, "ZAR sheet1: IC1 and reative passive components.\r\n"},
        {120, "ZAR sheet1: IC3 and reative passive components.\r\n"},
        {121, "Problems on TTCrx CK.\r\n"},
        {122, "ZAR sheet2: J2, IC7.\r\n"},
        {123, "ZAR sheet2: J3, IC7.\r\n"},
        {124, "ZAR sheet2: J4, IC7.\r\n"},
        {125, "Problem on net IN(%d).\r\nCCB sheet 5,6: all components.\r\n"},
        {126, "DAC1 (IC9 pin 2) , net IN(12), IC10\r\n"},
        {127, "DAC2 (IC9 pin 3) , net IN(13), IC10\r\n"},
        {128, "DAC3 (IC9 pin 4) , net IN(14), IC10\r\n"},
        {129, "DAC4 (IC9 pin 5) , net IN(15), IC10\r\n"},
        {130, "DAC5 (IC9 pin 12) , net IN(16), IC11\r\n"},
        {131, "DAC6 (IC9 pin 13) , net IN(17), IC11\r\n"},
        {132, "DAC7 (IC9 pin 14) , net IN(18), IC11\r\n"},
        {133, "DAC9 (IC53 pin 8) , net IN(29) on sheet 4\r\n"},
        {134, "DAC10 (IC53 pin 5) , net IN(31) on sheet 4\r\n"},
        {135, "Problem on DAC.\r\nCCB sheet3:\r\n"},
        {136, "Problem on TTCrx, or on JTAG nets\r\n"},
        {137, "QPLL1 not locked, sheet 8 IC62 or sheet 2 IC56.\r\n"},
        {138, "QPLL2 not locked, sheet 8 IC63 or sheet 2 IC56.\r\n"},
        {139, "QPLL1 Lose lock, sheet 8 IC62 or sheet 2 IC56.\r\n"},
        {140, "QPLL2 Lose lock,  sheet 8 IC63 or sheet 2 IC56.\r\n"},
        {141, "Optical CK not present or problems on TTCrx.\r\n"},
        {142, "Fine Delay, ZAR sheet 4: IC30, IC31\r\n"},
        {143, "Probelms on TTCrx I2c.\r\n"},
    };
    return table;
}

// A diagnosis text by its id.
inline std::string T(int id) {
    // at() throws std::out_of_range for an id missing from the table. A test that names an unknown
    // id therefore fails loudly rather than comparing against an empty text.
    return ExpectedStrings().at(id);
}

// Text 106 with the part that always follows it.
inline std::string Unexpected(const char* part) {
    // Text 106 ends in a space, so part is appended with nothing added. For example, passing "X"
    // yields text 106 followed directly by "X".
    return T(106) + part;
}

// Text 125 for one analog channel.
inline std::string Channel(int channel) {
    // 128 bytes holds the formatted text with room to spare. Even a ten-digit channel adds only a
    // few characters to the roughly 60 of the format.
    char text[128];
    // The format repeats text 125 rather than reading the table, so a changed entry at 125 would
    // not change this result. Channel(3) gives "Problem on net IN(3).\r\nCCB sheet 5,6: all
    // components.\r\n".
    std::snprintf(text, sizeof text, "Problem on net IN(%d).\r\nCCB sheet 5,6: all components.\r\n",
                  channel);
    // snprintf always null-terminates within sizeof text, so the conversion stops at the formatted
    // text's end.
    return text;
}

// Transcript texts of the run.
constexpr char kPowerHeader[] = "----POWER-------\r\n";
// Each header opens its test's part of the transcript. The test's own lines follow it directly,
// and then the next test's header.
constexpr char kAdcHeader[] = "------TEST DAC/ADC------\r\n";
constexpr char kBusHeader[] = "-------BUS------\r\n";
constexpr char kTtcrxHeader[] = "-------TTCrx (BGA)------\r\n";
// Placed between the two status records that open a run's transcript, ahead of the Pwr header.
constexpr char kStatusSeparator[] = "-----------------\r\n";
constexpr char kBusyBoxText[] = "ZAR Busy\r\nPlease wait 2 minute and after press OK";
// Unlike the texts above, this one is a whole transcript line ending in \r\n.
constexpr char kPwrNotRunningLine[] =
    "Pwr: the board is not running its program (Status answered with a start-up record); Comm "
    "starts it.\r\n";

}  // namespace veltro::testing
