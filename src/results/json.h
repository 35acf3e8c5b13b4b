// The run's record as JSON: veltro-run's --json summary, the pending files
// beside a store, and what a lost run leaves on stderr.
//
// Thread use: plain functions; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "results/run_record.h"

namespace veltro::results {

// The record with the keys veltro-run's summary already has (ccb_id, tests,
// output, info, port, started, duration_ms, interrupted, exit_code, error)
// and the rest of the record beside them. A text that is not UTF-8 also goes
// in as base64 under its key with "_base64" added, so no byte is lost.
nlohmann::json ToJson(const RunRecord& record);
// The inverse, for records kept in files; throws std::runtime_error on any
// document that is not one, and on a number its field cannot hold (never cut
// to fit). Texts that were not UTF-8 come back byte for byte.
RunRecord RecordFromJson(const nlohmann::json& doc);
// The JSON text, ending with a line end.
std::string ToJsonText(const RunRecord& record);

}  // namespace veltro::results
