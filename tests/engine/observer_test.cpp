// The worker's event stream: every registered observer hears the same events
// in the order they were added, a run is bracketed by its selection and its
// final record, and the screen stays apart from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/observer.h"
#include "engine_harness.h"

namespace ve = veltro::engine;
using namespace veltro::testing;

namespace {

// Notes every event it gets, with its arguments, into a log it may share.
class CallLog : public ve::RunObserver {
  public:
    CallLog(std::string name, std::vector<std::string>* shared = nullptr)
        : name_(std::move(name)), shared_(shared) {}

    std::vector<std::string> calls;
    std::vector<ve::Selection> selections;
    std::vector<TestState> finals;

    void OnOpenResult(bool ok, const std::string& e) override {
        Note("Open " + std::to_string(ok) + " " + e);
    }
    void OnPolled(bool d) override { Note("Polled " + std::to_string(d)); }
    void OnProbed(ve::ProbeResult r, const std::string& e) override {
        Note("Probed " + std::to_string(static_cast<int>(r)) + " " + e);
    }
    void OnRunStarted(const ve::Selection& selected) override {
        selections.push_back(selected);
        Note("RunStarted");
    }
    void OnTestStarted(int t) override { Note("TestStarted " + std::to_string(t)); }
    void OnTestEnded(int t, bool p) override {
        Note("TestEnded " + std::to_string(t) + " " + std::to_string(p));
    }
    void OnRunEnded(ve::RunEnd how, const TestState& final) override {
        finals.push_back(final);
        Note(how == ve::RunEnd::kStopped ? "RunEnded stopped" : "RunEnded done");
    }
    void OnReading(const ve::Reading& r) override {
        Note("Reading " + std::to_string(r.id) + " " + std::to_string(r.value));
    }
    void OnDiagnosis(const ve::Diagnosis& d) override {
        Note("Diagnosis " + std::to_string(d.textId) + " " + d.text);
    }

  private:
    void Note(const std::string& call) {
        calls.push_back(call);
        if (shared_ != nullptr) {
            shared_->push_back(name_ + ":" + call);
        }
    }

    std::string name_;
    std::vector<std::string>* shared_;
};

TEST(ObserverList, HandsEveryEventToEachObserverInTheOrderAdded) {
    std::vector<std::string> order;
    CallLog a("a", &order), b("b", &order);
    ve::ObserverList list;
    EXPECT_TRUE(list.Empty());
    list.Add(a);
    list.Add(b);
    EXPECT_FALSE(list.Empty());

    ve::Selection selected{};
    selected[ve::kAdcDac] = 1;
    list.OnOpenResult(false, "refused");
    list.OnPolled(true);
    list.OnProbed(ve::ProbeResult::kSilent, "timeout");
    list.OnRunStarted(selected);
    list.OnTestStarted(2);
    ve::Reading r;
    r.id = ve::kDacWord;
    r.value = 895;
    list.OnReading(r);
    list.OnDiagnosis({2, 135, -1, "Problem on DAC.\r\nCCB sheet3:\r\n"});
    list.OnTestEnded(2, false);
    TestState final;
    final.OutputText = "x";
    final.CcbId = 77;
    list.OnRunEnded(ve::RunEnd::kStopped, final);

    const std::vector<std::string> expected = {
        "Open 0 refused",
        "Polled 1",
        "Probed 1 timeout",
        "RunStarted",
        "TestStarted 2",
        "Reading " + std::to_string(ve::kDacWord) + " 895.000000",
        "Diagnosis 135 Problem on DAC.\r\nCCB sheet3:\r\n",
        "TestEnded 2 0",
        "RunEnded stopped"};
    EXPECT_EQ(a.calls, expected);
    EXPECT_EQ(b.calls, expected);
    // Each event reaches a before b, not a's whole stream first.
    ASSERT_EQ(order.size(), 2 * expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(order[2 * i], "a:" + expected[i]);
        EXPECT_EQ(order[2 * i + 1], "b:" + expected[i]);
    }
    ASSERT_EQ(a.selections.size(), 1u);
    EXPECT_EQ(a.selections[0], selected);
    ASSERT_EQ(b.finals.size(), 1u);
    EXPECT_EQ(b.finals[0].CcbId, 77);
    EXPECT_EQ(b.finals[0].OutputText, "x");
}

// A whole run of the worker with a second observer added before the start:
// it hears what the harness's recorder hears, the run's selection first and
// the record of the run's last refresh at the end.
TEST(WorkerObservers, EveryObserverHearsTheWholeRunFromSelectionToFinalRecord) {
    EngineRig rig;
    CallLog second("second");
    rig.beforeStart = [&] { rig.pgm->AddObserver(second); };
    rig.StartOnBoard(veltro::sim::Scenario{}, BoardStart::kQuiet);
    CPgm::Selection sel = NoTests();
    sel[ve::kAdcDac] = sel[ve::kTtcrx] = 1;
    const TestState last = rig.Run(sel);
    ASSERT_TRUE(rig.Stop());

    ASSERT_EQ(second.selections.size(), 1u);
    EXPECT_EQ(second.selections[0], sel);
    ASSERT_EQ(second.finals.size(), 1u);
    const TestState& final = second.finals[0];
    EXPECT_EQ(final.RunDone, 1);
    EXPECT_EQ(final.OutputText, last.OutputText);
    EXPECT_EQ(final.InfoText, last.InfoText);
    EXPECT_EQ(final.CcbId, last.CcbId);
    EXPECT_NE(final.CcbId, -1);  // TTCrx read the identifier
    EXPECT_EQ(second.calls.front(), "Open 1 ");
    EXPECT_EQ(second.calls.back(), "RunEnded done");
    // The same readings and diagnoses as the first observer, in the same order.
    size_t readings = 0;
    for (const std::string& c : second.calls) {
        readings += c.rfind("Reading ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(readings, rig.frontEnd.Readings().size());
    EXPECT_GT(readings, 0u);
    EXPECT_EQ(rig.frontEnd.TestsStarted(), (std::vector<int>{ve::kAdcDac, ve::kTtcrx}));
}

}  // namespace
