// The three record checks. Each runs all its checks in order, appends the
// text of every failed check to `info`, and returns true only when none
// failed. A sink, when given, also receives every reading judged and every
// text appended, with the test slot `test`.
//
// Thread use: the worker thread (plain functions).
#pragma once

#include <string>

#include "engine/front_end.h"
#include "protocol/records.h"

namespace veltro::engine {

// Where a check reports what it judged; null sinks are allowed everywhere.
struct CheckContext {
    FrontEnd* sink = nullptr;
    int test = 0;
    int cycle = 0;  // copied into every reading
};

bool CheckSbStatus(const SbStatus& record, std::string& info, const CheckContext& ctx = {});
bool CheckCcbStatus(const CcbStatus& record, std::string& info, const CheckContext& ctx = {});
bool CheckFeTest(const FeTestResult& record, std::string& info, const CheckContext& ctx = {});

// Tells the context's sink (if any) of one judged reading.
void ReportReading(const CheckContext& ctx, LimitId id, int index, double value, bool passed);

// Appends a string-table text (and the 106 part or 125 channel where `param`
// is given) to `info` and tells the sink.
void AppendDiagnosis(std::string& info, int textId, int param, const CheckContext& ctx);

// Appends the DAC diagnosis for a word that is not the expected one: 135,
// then one text per cleared bit 0-6, 8, 9.
void AppendDacDiagnosis(std::string& info, uint16_t word, const CheckContext& ctx);

}  // namespace veltro::engine
