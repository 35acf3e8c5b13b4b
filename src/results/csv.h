// The run's readings as CSV (--csv).
//
// Thread use: plain functions; any thread.
#pragma once

#include <ostream>

#include "results/run_record.h"

namespace veltro::results {

// One row per reading: run_id,board,test,name,value,unit,low,high,outcome,
// time, then index and cycle. Name, unit and bounds from the limit table.
void WriteCsv(const RunRecord& record, std::ostream& out);

}  // namespace veltro::results
