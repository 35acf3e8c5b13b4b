// CVeltroDlg: the main window. It shows the worker's record, turns the
// operator's commands into requests to the worker, and never talks to the
// board itself.
//
// The worker reaches it only as its Screen and as one of its observers.
// Refresh, ShowConnecting and CloseConnecting are blocking queued calls onto the UI
// thread, so the worker waits until the window has handled them; the window
// therefore never blocks on the worker. Closing asks the worker to stop and
// keeps the event loop turning, serving its calls, until its thread has
// ended.
//
// The window keeps its own copy of the record, taken at every refresh; the
// test selection in it belongs to the check boxes.
//
// It opens at the template's size, or at the size the profile remembers
// (section "Window", keys "Width" and "Height", saved at close), and never
// gets smaller. Info and Output grow with it; every other control keeps the
// template's place.
//
// Every run is kept in the history: a RunRecorder is the worker's first
// observer, the window the second. The run's last refresh waits
// until its record has been written, so a run the window shows as ended is
// already in the store. The store belongs to the UI thread. A store that
// cannot take a run never stops a test: the run goes beside it, or stays in
// memory until a later run or the close can write it.
//
// The run that ended last can be saved as an HTML page, or written to a
// folder of the window's own (removed when the window goes) and shown in
// the desktop's browser.
//
// Thread use: UI thread, except the Screen and RunObserver calls, which come
// from the worker thread.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/observer.h"
#include "engine/pgm.h"
#include "engine/screen.h"
#include "engine/test_state.h"
#include "platform/profile.h"
#include "ports/port_config.h"
#include "results/keeper.h"
#include "results/recorder.h"
#include "window/lamp.h"
#include "window/message_dlg.h"
#include "window/settings.h"
#include "window/text_pane.h"

struct VeltroDlgOptions {
    // The profile the configuration is loaded from and saved to at close.
    std::string profilePath;
    // Called with the worker before it starts (tests give it a port factory).
    std::function<void(CPgm&)> prepareWorker;
    // False: the window runs without a worker, as when none can be made.
    bool createWorker = true;
    // Serial devices offered in "Com Setup"; empty: the devices present.
    veltro::window::DeviceLister listDevices;
};

class CVeltroDlg : public QWidget,
                   public veltro::engine::Screen,
                   public veltro::engine::RunObserver {
    Q_OBJECT

  public:
    // Asks where to save the report, proposing a file name; empty: cancelled.
    using SavePathChooser = std::function<QString(QWidget* parent, const QString& proposedName)>;
    // Hands a page to the browser without waiting for it; false: it could
    // not be started.
    using UrlOpener = std::function<bool(const QUrl& url)>;

    static constexpr int kPollMs = 500;

    explicit CVeltroDlg(VeltroDlgOptions options, QWidget* parent = nullptr);
    // Stops a worker that is still there, serving its calls meanwhile. The
    // profile is saved only by a close.
    ~CVeltroDlg() override;
    CVeltroDlg(const CVeltroDlg&) = delete;
    CVeltroDlg& operator=(const CVeltroDlg&) = delete;

    // Screen, called on the worker thread.
    void Refresh(const TestState& state) override;
    void ShowConnecting(const std::string& text) override;
    void CloseConnecting() override;
    // RunObserver, called on the worker thread.
    void OnOpenResult(bool ok, const std::string& errorText) override;
    void OnPolled(bool detected) override;
    void OnRunStarted(const veltro::engine::Selection& selected) override;
    void OnRunEnded(veltro::engine::RunEnd how, const TestState& final) override;

    // The operator's commands (buttons, menu, timer).
    void OnGo();
    void OnSave();
    void OnSaveHtml();
    void OnOpenInBrowser();
    void OnSettings();
    void OnExit();
    void OnTimer();
    // Closes as the operator's close does, but without asking: a run under
    // way is stopped and every message box takes its safe answer (the
    // program was told to end from outside).
    void CloseWithoutAsking();

    void SetModalRunner(veltro::window::ModalRunner runner);
    void SetSavePathChooser(SavePathChooser chooser) { chooseSavePath_ = std::move(chooser); }
    static SavePathChooser DefaultSavePathChooser();
    void SetHtmlPathChooser(SavePathChooser chooser) { chooseHtmlPath_ = std::move(chooser); }
    static SavePathChooser DefaultHtmlPathChooser();
    void SetUrlOpener(UrlOpener opener) { openUrl_ = std::move(opener); }
    // xdg-open, detached.
    static UrlOpener DefaultUrlOpener();

    // What the window shows and holds, for tests and the benchmark.
    const TestState& State() const { return state_; }
    const PortConfig& Config() const { return config_; }
    bool HasWorker() const { return worker_ != nullptr; }
    bool RunInProgress() const { return runPending_; }
    bool Closing() const { return closing_; }
    bool Closed() const { return closeDone_; }
    int PollsHandled() const { return polls_.load(); }
    CSettings& Settings() { return settings_; }
    CMessageDlg& MessageDlg() { return messageDlg_; }
    const std::string& HistoryPath() const { return keeper_.Path(); }
    // What the operator was told about the history, oldest first.
    const std::vector<std::string>& HistoryNotices() const { return historyNotices_; }
    // Runs the store could not take, kept until it can.
    size_t HeldRuns() const { return keeper_.Held(); }

  signals:
    void PortOpened(bool ok);
    void Polled();
    void RunEnded();
    void Finished();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void BuildControls();
    // The size the profile remembers, if any.
    void RestoreSize();
    void OnUpdateView(const TestState& state);
    // true: controls into the record (the test selection); false: the record
    // into the controls.
    void UpdateData(bool saveAndValidate);
    void SetOwnerEnabled(bool enabled);
    // The test check boxes: disabled while a run is under way.
    void SetSelectionEnabled(bool enabled);
    void InvalidProcess();
    void BeginClose();
    void FinishClose();
    void SaveProfile();
    void StopWorkerServing();
    void OpenHistory();
    // Hands a finished run to the keeper, which writes any held back before it.
    void KeepRun(veltro::results::RunRecord record);
    // What the operator is told of one write of the keeper's.
    void TellKept(const veltro::results::WriteStatus& status, size_t held);
    // At the end: a last try, then the records that are still held go to
    // stderr, the only place left.
    void ReleaseHeldRuns(bool tellOperator);
    void ShowHistoryNotice(const std::string& text, bool problem);
    // The caption for the identifier the window shows: "Veltro" without one.
    void UpdateTitle();
    void ShowBoardTitle(int ccbId, const std::string& exceptRunId);
    // The run the HTML items show; none: they are disabled.
    void SetPageRun(std::optional<veltro::results::RunRecord> record);
    template <class Fn>
    void CallOnUiThread(Fn&& fn);

    VeltroDlgOptions options_;
    veltro::platform::Profile profile_;
    PortConfig config_;
    TestState state_;

    bool runPending_ = false;
    bool closing_ = false;
    bool closeDone_ = false;
    bool invalidShown_ = false;
    // The question whether to stop the run is up.
    bool questionUp_ = false;
    std::atomic<int> polls_{0};

    veltro::window::ModalRunner runModal_;
    SavePathChooser chooseSavePath_;
    SavePathChooser chooseHtmlPath_;
    UrlOpener openUrl_;

    QMenuBar menuBar_;
    QMenu fileMenu_;
    QAction saveHtmlAction_;
    QAction openHtmlAction_;
    QAction settingsAction_;
    QAction exitAction_;
    QWidget body_;
    QLabel detectedLabel_;
    veltro::window::Lamp detectedLamp_;
    std::array<QCheckBox, veltro::engine::kTestCount> checks_;
    std::array<QProgressBar, veltro::engine::kTestCount> bars_;
    std::array<veltro::window::Lamp, veltro::engine::kTestCount> lamps_;
    QPushButton go_;
    QLabel ccbLabel_;
    QLineEdit ccbField_;
    QPushButton save_;
    QLabel infoLabel_;
    veltro::window::TextPane info_;
    QLabel outputLabel_;
    veltro::window::TextPane output_;
    // Where the growing controls stand at the template's size.
    QSize templateBody_;
    QRect templateInfo_;
    QRect templateInfoLabel_;
    QRect templateOutput_;
    QRect templateOutputLabel_;
    QTimer pollTimer_;
    QTimer joinTimer_;
    CMessageDlg messageDlg_;
    CSettings settings_;
    std::unique_ptr<QMessageBox> historyNotice_;

    // UI thread.
    veltro::results::RunKeeper keeper_;
    std::vector<std::string> historyNotices_;
    bool pendingTold_ = false;
    int titleBoard_ = -1;
    std::optional<veltro::results::RunRecord> pageRun_;
    // Made at the first "Open in browser"; removed with everything in it.
    std::unique_ptr<QTemporaryDir> pageDir_;

    // Worker thread only.
    bool workerInRun_ = false;
    std::optional<veltro::results::RunRecord> finished_;

    veltro::results::RunRecorder recorder_;

    // Last, so that it is gone before anything it calls into.
    std::unique_ptr<CPgm> worker_;
};
