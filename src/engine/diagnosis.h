// The checker: judges rows of the check table (checks.h) against what a
// test read, tells the run's observers of every reading judged and every text appended,
// and appends the text of every failed row to `info`. All five tests judge
// through it; the three record checks are its runs over whole tables.
//
// Thread use: the worker thread (plain functions; a Checker lives for one
// step of one test).
#pragma once

#include <string>

#include "engine/checks.h"
#include "engine/observer.h"
#include "protocol/records.h"

namespace veltro::engine {

// Where a check reports what it judged; a null observer is allowed everywhere.
struct CheckContext {
    RunObserver* observer = nullptr;
    int test = 0;
    int cycle = 0;  // copied into every reading
};

class Checker {
  public:
    Checker(std::string& info, const CheckContext& ctx) : info_(info), ctx_(ctx) {}

    // One row; true when it passed.
    template <typename Reading>
    bool Judge(const Check<Reading>& check, const Reading& reading) {
        const double value = check.read(reading, check.index);
        const bool passed =
            check.passes != nullptr ? check.passes(reading) : WithinLimit(check.limit, value);
        Tell(check.limit, check.index, check.text, value, passed);
        return passed;
    }

    // Every row in order, whatever the earlier ones gave; true when none failed.
    template <typename Reading>
    bool JudgeAll(const CheckTable<Reading>& table, const Reading& reading) {
        bool passed = true;
        for (const auto& check : table) {
            passed = Judge(check, reading) && passed;
        }
        return passed;
    }

  private:
    void Tell(LimitId limit, int index, const CheckText& text, double value, bool passed);

    std::string& info_;
    CheckContext ctx_;
};

// The record checks: each runs its whole table and returns true only when no
// row failed.
bool CheckSbStatus(const SbStatus& record, std::string& info, const CheckContext& ctx = {});
bool CheckCcbStatus(const CcbStatus& record, std::string& info, const CheckContext& ctx = {});
bool CheckFeTest(const FeTestResult& record, std::string& info, const CheckContext& ctx = {});

}  // namespace veltro::engine
