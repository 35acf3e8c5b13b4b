// RunRecorder builds a RunRecord from the worker's event stream alone: the
// run-started event gives the selection, the readings, diagnoses and test
// events fill it, and the run-ended event gives the transcript, Info and
// CcbId. It is one observer of the worker among others.
//
// Thread use: the RunObserver calls come from the worker thread. SetContext,
// SetOnFinished and LastRecord may be called from any thread; the finished
// handler runs on the worker thread, before the worker goes on.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/observer.h"
#include "results/run_record.h"

namespace veltro::results {

// Who ran the tests, with what and where.
struct RunContext {
    std::string station;       // empty: the host name
    std::string operatorName;  // empty: the user name
    std::string version;       // empty: this build's version
    std::string commit;        // empty: this build's commit
    PortInfo port;
};

std::string HostName();
std::string UserName();
std::string BuildVersion();
std::string BuildCommit();

class RunRecorder : public veltro::engine::RunObserver {
  public:
    explicit RunRecorder(RunContext context = {});

    // Takes effect from the next run (the port after an open, for instance).
    void SetContext(RunContext context);
    // Called with each finished record, on the worker thread, at the run's end.
    void SetOnFinished(std::function<void(const RunRecord&)> handler);
    // The last finished run; none before the first has ended.
    std::optional<RunRecord> LastRecord() const;

    void OnRunStarted(const veltro::engine::Selection& selected) override;
    void OnTestStarted(int test) override;
    void OnTestEnded(int test, bool passed) override;
    void OnRunEnded(veltro::engine::RunEnd how, const TestState& final) override;
    void OnReading(const veltro::engine::Reading& reading) override;
    void OnDiagnosis(const veltro::engine::Diagnosis& diagnosis) override;

  private:
    mutable std::mutex mutex_;
    RunContext context_;
    std::function<void(const RunRecord&)> onFinished_;
    std::optional<RunRecord> last_;

    // Worker thread only.
    bool inRun_ = false;
    RunRecord current_;
    std::array<int64_t, veltro::engine::kTestCount> testStart_{};
};

// The record of a session in which no test ran, for --json: `selected` as
// asked, `error` says why. A port that never opened is no run and is not
// stored; a line where no board answered is kept (RunRecord::NoBoard).
RunRecord FailedOpenRecord(const RunContext& context,
                           const std::array<bool, veltro::engine::kTestCount>& selected,
                           const std::string& error);

}  // namespace veltro::results
