/*
 * Turns the worker's observer callbacks into one RunRecord per run and fills in station, operator
 * and build from the context or from this machine. OnRunStarted copies the context under the mutex
 * and resets the record. Test, reading and diagnosis events touch only the worker-side record and
 * are ignored outside a run. OnRunEnded publishes the record to last_ and calls the finished
 * handler outside the lock. FailedOpenRecord gives the same naming to a session in which no test
 * ran.
 */
#include "results/recorder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/clock.h"

#ifndef VELTRO_VERSION
// Build identity used when the build does not define these macros; BuildVersion and BuildCommit
// return them as they stand.
#define VELTRO_VERSION "unknown"
#endif
#ifndef VELTRO_COMMIT
#define VELTRO_COMMIT "unknown"
#endif

namespace veltro::results {

namespace eng = veltro::engine;

namespace {

int64_t NowMs() {
    return platform::UnixMsFromUtc(platform::NowUtc());
}

}  // namespace

std::string HostName() {
    char name[256] = {};
    // One byte is kept back, so even a truncated name still ends in a zero from the cleared
    // buffer; an error or an empty name gives "unknown".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "unknown";
    }
    return name;
}

std::string UserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    // Falls back to the login variables, then to the numeric effective uid, so the result is never
    // empty.
    for (const char* var : {"USER", "LOGNAME"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && *v != '\0') {
            return v;
        }
    }
    return "uid " + std::to_string(::geteuid());
}

std::string BuildVersion() {
    return VELTRO_VERSION;
}

std::string BuildCommit() {
    return VELTRO_COMMIT;
}

namespace {

// Which run, from where, by whom, with which build: what the context leaves
// empty comes from this machine and build.
void NameRun(const RunContext& context, RunRecord* r) {
    // Every named record gets a fresh random identifier, including one in which no test ran.
    r->runId = NewRunId();
    r->station = context.station.empty() ? HostName() : context.station;
    r->operatorName = context.operatorName.empty() ? UserName() : context.operatorName;
    r->version = context.version.empty() ? BuildVersion() : context.version;
    r->commit = context.commit.empty() ? BuildCommit() : context.commit;
    r->port = context.port;
}

}  // namespace

RunRecorder::RunRecorder(RunContext context) : context_(std::move(context)) {}

void RunRecorder::SetContext(RunContext context) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = std::move(context);
}

void RunRecorder::SetOnFinished(std::function<void(const RunRecord&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onFinished_ = std::move(handler);
}

std::optional<RunRecord> RunRecorder::LastRecord() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

void RunRecorder::OnRunStarted(const eng::Selection& selected) {
    RunContext context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock, so a SetContext from another thread during a run takes effect
        // only at the next run.
        context = context_;
    }
    current_ = RunRecord{};
    for (int i = 0; i < eng::kTestCount; ++i) {
        current_.tests[i].selected = selected[i] == 1;
    }
    NameRun(context, &current_);
    current_.readings.reserve(1400);
    current_.startedMs = NowMs();
    current_.endedMs = current_.startedMs;
    // Clears the start times, so no test reuses a start time from the previous run.
    testStart_.fill(0);
    inRun_ = true;
}

void RunRecorder::OnTestStarted(int test) {
    if (!inRun_ || test < 0 || test >= eng::kTestCount) {
        return;
    }
    testStart_[test] = NowMs();
    current_.tests[test].durationMs = 0;
}

void RunRecorder::OnTestEnded(int test, bool passed) {
    if (!inRun_ || test < 0 || test >= eng::kTestCount) {
        return;
    }
    current_.tests[test].passed = passed;
    // Time since the matching OnTestStarted; for example, a start at 1000 ms and an end at 3500 ms
    // give 2500.
    current_.tests[test].durationMs = NowMs() - testStart_[test];
}

void RunRecorder::OnReading(const eng::Reading& reading) {
    if (!inRun_) {
        return;
    }
    ReadingRecord r;
    r.test = reading.test;
    r.limit = reading.id;
    r.index = reading.index;
    r.cycle = reading.cycle;
    r.value = reading.value;
    r.passed = reading.passed;
    // Each reading is stamped with the time its event arrives on this thread.
    r.timeMs = NowMs();
    current_.readings.push_back(r);
}

void RunRecorder::OnDiagnosis(const eng::Diagnosis& diagnosis) {
    if (!inRun_) {
        return;
    }
    current_.diagnoses.push_back(
        DiagnosisRecord{diagnosis.test, diagnosis.textId, diagnosis.param, diagnosis.text});
}

void RunRecorder::OnRunEnded(eng::RunEnd how, const TestState& final) {
    if (!inRun_) {
        return;
    }
    // Cleared first, so events after the end are dropped until the next OnRunStarted.
    inRun_ = false;
    current_.ccbId = final.CcbId;
    current_.output = final.OutputText;
    current_.info = final.InfoText;
    current_.endedMs = NowMs();
    // Only a stop counts as an interruption; any other RunEnd leaves interrupted false.
    current_.interrupted = how == eng::RunEnd::kStopped;
    // A test cut short by a stop has a duration but no verdict.
    for (int i = 0; i < eng::kTestCount; ++i) {
        TestRecord& t = current_.tests[i];
        if (t.durationMs && !t.passed) {
            t.durationMs = current_.endedMs - testStart_[i];
        }
    }
    // The handler is copied and then called outside the lock, so it can call LastRecord or
    // SetContext without blocking on the non-recursive mutex.
    std::function<void(const RunRecord&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = current_;
        handler = onFinished_;
    }
    if (handler) {
        handler(current_);
    }
}

RunRecord FailedOpenRecord(const RunContext& context,
                           const std::array<bool, eng::kTestCount>& selected,
                           const std::string& error) {
    RunRecord r;
    NameRun(context, &r);
    // Start and end share one timestamp, so the span of a session with no test is zero.
    r.startedMs = r.endedMs = NowMs();
    for (int i = 0; i < eng::kTestCount; ++i) {
        r.tests[i].selected = selected[i];
    }
    // The error text is what NoBoard and the summary rely on to tell why nothing ran.
    r.error = error;
    return r;
}

}  // namespace veltro::results
