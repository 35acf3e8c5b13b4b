#include "window/veltro_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QResizeEvent>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/message_box.h"
#include "results/format.h"
#include "results/html_report.h"
#include "results/json.h"
#include "results/report_text.h"
#include "settings/config.h"
#include "window/dialog_units.h"
#include "window/qt_message_box.h"

namespace {

using veltro::engine::kTestCount;
using veltro::engine::kTestNames;
namespace platform = veltro::platform;
namespace hist = veltro::results;

constexpr int kJoinPollMs = 10;
const QString kCaption = QStringLiteral("Veltro");

// The window's size, in a section of our own beside "Config".
constexpr const char* kWindowSection = "Window";
constexpr const char* kWidthKey = "Width";
constexpr const char* kHeightKey = "Height";

hist::RunContext ContextFor(const PortConfig& config) {
    hist::RunContext context;
    context.port = hist::PortInfoOf(config);
    return context;
}

std::string RunsText(size_t n) {
    return std::to_string(n) + (n == 1 ? " run" : " runs");
}

QIcon AppIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QRadialGradient shine(QPointF(24, 24), 40);
    shine.setColorAt(0.0, QColor(0xb0, 0xff, 0xb0));
    shine.setColorAt(0.6, QColor(0x00, 0xc0, 0x00));
    shine.setColorAt(1.0, QColor(0x00, 0x60, 0x00));
    painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 4));
    painter.setBrush(shine);
    painter.drawEllipse(QRectF(4, 4, 56, 56));
    return QIcon(pixmap);
}

}  // namespace

CVeltroDlg::CVeltroDlg(VeltroDlgOptions options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      profile_(options_.profilePath),
      runModal_(veltro::window::DefaultModalRunner()),
      chooseSavePath_(DefaultSavePathChooser()),
      chooseHtmlPath_(DefaultHtmlPathChooser()),
      openUrl_(DefaultUrlOpener()),
      detectedLamp_(QStringLiteral("ZAR detected"), veltro::window::Lamp::Kind::kPresence),
      messageDlg_(this, [this](bool enabled) { SetOwnerEnabled(enabled); }),
      settings_(this),
      keeper_(hist::ResolveHistoryPath("", profile_.Path()),
              hist::RunKeeper::WhenLost::kHoldInMemory) {
    // The record as the window starts with it: every test selected, lamps
    // dark, no identifier.
    for (int i = 0; i < kTestCount; ++i) {
        state_.TestEnabled[i] = 1;
        state_.LampOn[i] = 0;
        state_.LampColor[i] = 0;
    }
    state_.Detected = 0;
    state_.RunDone = 0;
    state_.CcbId = -1;

    BuildControls();
    UpdateData(false);
    setWindowIcon(AppIcon());

    LoadConfig(profile_, config_);
    RestoreSize();
    OpenHistory();
    recorder_.SetContext(ContextFor(config_));
    recorder_.SetOnFinished([this](const hist::RunRecord& record) { finished_ = record; });

    if (options_.createWorker) {
        try {
            worker_ = std::make_unique<CPgm>(*this, config_);
            // The recorder first: the run's record is whole before the
            // window hears that the run has ended.
            worker_->AddObserver(recorder_);
            worker_->AddObserver(*this);
            if (options_.prepareWorker) {
                options_.prepareWorker(*worker_);
            }
        } catch (const std::exception&) {
            // Without a thread the commands say "Invalid Process".
            worker_.reset();
        }
    }

    save_.setEnabled(false);
    SetPageRun(std::nullopt);
    pollTimer_.start(kPollMs);

    if (worker_) {
        try {
            worker_->Start();
        } catch (const std::exception&) {
            worker_.reset();
        }
    }
}

CVeltroDlg::~CVeltroDlg() {
    pollTimer_.stop();
    joinTimer_.stop();
    StopWorkerServing();
    ReleaseHeldRuns(false);
}

void CVeltroDlg::BuildControls() {
    setWindowTitle(kCaption);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);

    const veltro::window::DialogUnits du(font());

    menuBar_.setParent(this);
    fileMenu_.setTitle(QStringLiteral("File"));
    settingsAction_.setParent(this);
    exitAction_.setParent(this);
    settingsAction_.setText(QStringLiteral("Settings"));
    settingsAction_.setObjectName(QStringLiteral("settingsAction"));
    exitAction_.setText(QStringLiteral("&Exit"));
    exitAction_.setObjectName(QStringLiteral("exitAction"));
    saveHtmlAction_.setParent(this);
    saveHtmlAction_.setText(QStringLiteral("Save HTML report\u2026"));
    saveHtmlAction_.setObjectName(QStringLiteral("saveHtmlAction"));
    openHtmlAction_.setParent(this);
    openHtmlAction_.setText(QStringLiteral("Open in browser"));
    openHtmlAction_.setObjectName(QStringLiteral("openHtmlAction"));
    fileMenu_.addAction(&saveHtmlAction_);
    fileMenu_.addAction(&openHtmlAction_);
    fileMenu_.addSeparator();
    connect(&saveHtmlAction_, &QAction::triggered, this, &CVeltroDlg::OnSaveHtml);
    connect(&openHtmlAction_, &QAction::triggered, this, &CVeltroDlg::OnOpenInBrowser);
    fileMenu_.addAction(&settingsAction_);
    fileMenu_.addAction(&exitAction_);
    menuBar_.addMenu(&fileMenu_);
    connect(&settingsAction_, &QAction::triggered, this, &CVeltroDlg::OnSettings);
    connect(&exitAction_, &QAction::triggered, this, &CVeltroDlg::OnExit);

    const QSize client = du.Size(371, 154);
    const int menuHeight = menuBar_.sizeHint().height();
    menuBar_.setGeometry(0, 0, client.width(), menuHeight);
    body_.setParent(this);
    body_.setObjectName(QStringLiteral("body"));
    body_.setGeometry(0, menuHeight, client.width(), client.height());
    // The template's size is the smallest; the window grows from there.
    setMinimumSize(client.width(), menuHeight + client.height());
    resize(minimumSize());

    detectedLabel_.setParent(&body_);
    detectedLabel_.setText(QStringLiteral("ZAR detected"));
    detectedLabel_.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    detectedLabel_.setGeometry(du.Rect(35, 15, 65, 8));
    detectedLamp_.setParent(&body_);
    detectedLamp_.setObjectName(QStringLiteral("detected"));
    detectedLamp_.setGeometry(du.Rect(105, 15, 10, 10));

    for (int i = 0; i < kTestCount; ++i) {
        const QString name = QString::fromLatin1(kTestNames[static_cast<size_t>(i)]);
        const int y = 30 + 10 * i;
        QCheckBox& check = checks_[static_cast<size_t>(i)];
        check.setParent(&body_);
        check.setObjectName(QStringLiteral("check%1").arg(i));
        check.setText(name);
        // The text stands left of the box; a wide font grows it to the
        // left, never into the bar.
        check.setLayoutDirection(Qt::RightToLeft);
        check.setGeometry(du.Rect(10, y, 45, 10));
        veltro::window::GrowToFit(check, Qt::AlignRight, body_.rect());
        connect(&check, &QCheckBox::toggled, this,
                [this, i](bool on) { state_.TestEnabled[i] = on ? 1 : 0; });

        QProgressBar& bar = bars_[static_cast<size_t>(i)];
        bar.setParent(&body_);
        bar.setObjectName(QStringLiteral("bar%1").arg(i));
        bar.setRange(0, 100);
        bar.setValue(0);
        bar.setTextVisible(false);
        bar.setAccessibleName(name + QStringLiteral(" progress"));
        bar.setGeometry(du.Rect(60, y, 40, 10));

        veltro::window::Lamp& lamp = lamps_[static_cast<size_t>(i)];
        lamp.setParent(&body_);
        lamp.setObjectName(QStringLiteral("lamp%1").arg(i));
        lamp.SetLabel(name);
        lamp.setGeometry(du.Rect(105, y, 10, 10));
    }

    go_.setParent(&body_);
    go_.setObjectName(QStringLiteral("Go"));
    go_.setText(QStringLiteral("Go"));
    go_.setGeometry(du.Rect(50, 95, 37, 14));
    connect(&go_, &QPushButton::clicked, this, &CVeltroDlg::OnGo);

    ccbLabel_.setParent(&body_);
    ccbLabel_.setText(QStringLiteral("CCB_ID"));
    ccbLabel_.setGeometry(du.Rect(17, 111, 30, 10));
    ccbField_.setParent(&body_);
    ccbField_.setObjectName(QStringLiteral("CcbId"));
    ccbField_.setReadOnly(true);
    ccbField_.setAccessibleName(QStringLiteral("CCB_ID"));
    ccbField_.setGeometry(du.Rect(17, 121, 36, 11));

    save_.setParent(&body_);
    save_.setObjectName(QStringLiteral("Save"));
    save_.setText(QStringLiteral("Save"));
    save_.setGeometry(du.Rect(63, 120, 42, 12));
    connect(&save_, &QPushButton::clicked, this, &CVeltroDlg::OnSave);

    infoLabel_.setParent(&body_);
    infoLabel_.setText(QStringLiteral("Info"));
    infoLabel_.setAlignment(Qt::AlignCenter);
    infoLabel_.setGeometry(du.Rect(125, 10, 115, 10));
    info_.setParent(&body_);
    info_.setObjectName(QStringLiteral("Info"));
    info_.setAccessibleName(QStringLiteral("Info"));
    info_.setGeometry(du.Rect(125, 25, 110, 110));

    outputLabel_.setParent(&body_);
    outputLabel_.setText(QStringLiteral("Output"));
    outputLabel_.setAlignment(Qt::AlignCenter);
    outputLabel_.setGeometry(du.Rect(245, 10, 100, 10));
    output_.setParent(&body_);
    output_.setObjectName(QStringLiteral("Output"));
    output_.setAccessibleName(QStringLiteral("Output"));
    output_.setGeometry(du.Rect(245, 25, 110, 110));

    pollTimer_.setParent(this);
    pollTimer_.setObjectName(QStringLiteral("pollTimer"));
    connect(&pollTimer_, &QTimer::timeout, this, &CVeltroDlg::OnTimer);
    joinTimer_.setParent(this);
    joinTimer_.setInterval(kJoinPollMs);
    connect(&joinTimer_, &QTimer::timeout, this, [this] {
        if (worker_ && !worker_->Join(0)) {
            return;
        }
        joinTimer_.stop();
        worker_.reset();
        FinishClose();
    });

    // Texts wider than the template allows (a wide font) grow into the
    // free space beside them instead of being clipped.
    const QRect bounds = body_.rect();
    veltro::window::GrowToFit(detectedLabel_, Qt::AlignRight, bounds);
    veltro::window::GrowToFit(ccbLabel_, Qt::AlignLeft, bounds);
    veltro::window::GrowToFit(infoLabel_, Qt::AlignHCenter, bounds);
    veltro::window::GrowToFit(outputLabel_, Qt::AlignHCenter, bounds);
    veltro::window::GrowToFit(go_, Qt::AlignHCenter, bounds);
    veltro::window::GrowToFit(save_, Qt::AlignHCenter, bounds);
    templateBody_ = body_.size();
    templateInfo_ = info_.geometry();
    templateInfoLabel_ = infoLabel_.geometry();
    templateOutput_ = output_.geometry();
    templateOutputLabel_ = outputLabel_.geometry();

    if (options_.listDevices) {
        settings_.Setup().SetDeviceLister(options_.listDevices);
    }
}

// ---- size -------------------------------------------------------------------

void CVeltroDlg::RestoreSize() {
    const auto stored = [this](const char* key) {
        const std::string text = profile_.GetString(kWindowSection, key, "");
        bool ok = false;
        const int value = QString::fromStdString(text).trimmed().toInt(&ok);
        return ok ? value : 0;
    };
    QSize size(stored(kWidthKey), stored(kHeightKey));
    if (size.width() <= 0 || size.height() <= 0) {
        return;
    }
    // Never below the template, never beyond the screen it opens on.
    size = size.expandedTo(minimumSize());
    if (const QScreen* where = screen()) {
        size = size.boundedTo(where->availableSize().expandedTo(minimumSize()));
    }
    resize(size);
}

void CVeltroDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!templateBody_.isValid()) {
        return;  // still being built
    }
    const int menuHeight = menuBar_.height();
    menuBar_.setGeometry(0, 0, width(), menuHeight);
    body_.setGeometry(0, menuHeight, width(), std::max(0, height() - menuHeight));

    // Info and Output share the growth, each label centred over its pane;
    // every other control keeps the template's place.
    const int dx = std::max(0, body_.width() - templateBody_.width());
    const int dy = std::max(0, body_.height() - templateBody_.height());
    const int infoDx = dx / 2;
    const int outputDx = dx - infoDx;
    info_.setGeometry(templateInfo_.adjusted(0, 0, infoDx, dy));
    infoLabel_.setGeometry(templateInfoLabel_.adjusted(0, 0, infoDx, 0));
    output_.setGeometry(templateOutput_.adjusted(infoDx, 0, dx, dy));
    outputLabel_.setGeometry(templateOutputLabel_.adjusted(infoDx, 0, infoDx + outputDx, 0));
}

// ---- data exchange ----------------------------------------------------------

void CVeltroDlg::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        for (int i = 0; i < kTestCount; ++i) {
            state_.TestEnabled[i] = checks_[static_cast<size_t>(i)].isChecked() ? 1 : 0;
        }
        return;
    }
    ccbField_.setText(QString::number(state_.CcbId));
    output_.SetBytes(state_.OutputText);
    info_.SetBytes(state_.InfoText);
    detectedLamp_.SetLit(state_.Detected != 0);
    for (int i = 0; i < kTestCount; ++i) {
        const auto slot = static_cast<size_t>(i);
        checks_[slot].setChecked(state_.TestEnabled[i] != 0);
        lamps_[slot].SetLit(state_.LampOn[i] != 0);
        lamps_[slot].SetColor(state_.LampColor[i]);
    }
}

template <class Fn>
void CVeltroDlg::CallOnUiThread(Fn&& fn) {
    // A blocking call from the UI thread to itself would never return.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(this, std::forward<Fn>(fn), Qt::BlockingQueuedConnection);
}

// ---- the worker's calls -----------------------------------------------------

void CVeltroDlg::Refresh(const TestState& state) {
    if (workerInRun_ && state.RunDone) {
        // The run's last refresh: shown in OnRunEnded, which carries the same
        // record, once the record that the recorder finishes there has been
        // written.
        return;
    }
    CallOnUiThread([this, &state] { OnUpdateView(state); });
}

void CVeltroDlg::ShowConnecting(const std::string& text) {
    CallOnUiThread([this, &text] {
        messageDlg_.SetText(QString::fromStdString(text));
        messageDlg_.Show(platform::kMbIconInformation);
    });
}

void CVeltroDlg::CloseConnecting() {
    CallOnUiThread([this] {
        // The operator may have closed it already.
        if (messageDlg_.isVisible()) {
            messageDlg_.close();
        }
    });
}

void CVeltroDlg::OnOpenResult(bool ok, const std::string& /*errorText*/) {
    QMetaObject::invokeMethod(
        this, [this, ok] { emit PortOpened(ok); }, Qt::QueuedConnection);
}

void CVeltroDlg::OnPolled(bool /*detected*/) {
    ++polls_;
    QMetaObject::invokeMethod(
        this, [this] { emit Polled(); }, Qt::QueuedConnection);
}

void CVeltroDlg::OnRunStarted(const veltro::engine::Selection& /*selected*/) {
    workerInRun_ = true;
    finished_.reset();
}

void CVeltroDlg::OnRunEnded(veltro::engine::RunEnd /*how*/, const TestState& final) {
    workerInRun_ = false;
    std::optional<hist::RunRecord> record = std::exchange(finished_, std::nullopt);
    // One call: the record is in the store before the final lamps show.
    CallOnUiThread([this, &record, &final] {
        if (record) {
            SetPageRun(*record);
            KeepRun(std::move(*record));
        }
        OnUpdateView(final);
    });
    QMetaObject::invokeMethod(
        this, [this] { emit RunEnded(); }, Qt::QueuedConnection);
}

void CVeltroDlg::OnUpdateView(const TestState& state) {
    // The selection is the check boxes'; a refresh never turns one back.
    int selection[kTestCount];
    std::copy(std::begin(state_.TestEnabled), std::end(state_.TestEnabled), selection);
    state_ = state;
    std::copy(std::begin(selection), std::end(selection), state_.TestEnabled);

    for (int i = 0; i < kTestCount; ++i) {
        bars_[static_cast<size_t>(i)].setValue(state_.Progress[i]);
    }
    if (state_.RunDone) {
        // Only the run this window started ends here; a stale flag in a
        // later refresh changes nothing.
        if (runPending_) {
            runPending_ = false;
            if (questionUp_) {
                // There is no run left to stop.
                veltro::window::QtMessageBoxPresenter::CloseOpenBoxes();
            }
            go_.setEnabled(true);
            SetSelectionEnabled(true);
            if (!closing_) {
                pollTimer_.start(kPollMs);
            }
            if (state_.CcbId != -1) {
                save_.setEnabled(true);
            }
        }
        state_.RunDone = 0;
    }
    UpdateData(false);
    UpdateTitle();
}

// ---- commands ---------------------------------------------------------------

void CVeltroDlg::InvalidProcess() {
    platform::ShowMessageBox("Invalid Process", platform::kMbOk | platform::kMbIconStop);
}

void CVeltroDlg::OnTimer() {
    if (!worker_) {
        // Once, not a new box every tick behind the first.
        pollTimer_.stop();
        if (!invalidShown_) {
            invalidShown_ = true;
            InvalidProcess();
        }
        return;
    }
    worker_->PostPoll();
}

void CVeltroDlg::OnGo() {
    UpdateData(true);
    state_.CcbId = -1;
    UpdateData(false);
    UpdateTitle();
    if (!worker_) {
        InvalidProcess();
        return;
    }
    go_.setEnabled(false);
    save_.setEnabled(false);
    SetPageRun(std::nullopt);
    SetSelectionEnabled(false);
    pollTimer_.stop();
    CPgm::Selection selection{};
    for (int i = 0; i < kTestCount; ++i) {
        selection[static_cast<size_t>(i)] = state_.TestEnabled[i];
    }
    runPending_ = true;
    if (!worker_->PostRun(selection)) {
        // No run will end to give the controls back.
        runPending_ = false;
        go_.setEnabled(true);
        SetSelectionEnabled(true);
        pollTimer_.start(kPollMs);
        InvalidProcess();
    }
}

void CVeltroDlg::OnSettings() {
    if (!worker_) {
        InvalidProcess();
        return;
    }
    settings_.SetRecord(config_);
    if (runModal_(settings_) != QDialog::Accepted) {
        return;
    }
    // The worker may have gone while the dialog was open (a close).
    config_ = settings_.Record();
    // A run under way keeps the port it began with.
    recorder_.SetContext(ContextFor(config_));
    if (worker_) {
        worker_->PostOpen(config_);
    }
}

CVeltroDlg::SavePathChooser CVeltroDlg::DefaultSavePathChooser() {
    return [](QWidget* parent, const QString& proposedName) {
        // Asks before overwriting an existing file.
        return QFileDialog::getSaveFileName(parent, QString(), proposedName,
                                            QStringLiteral("Report (*.txt);;All File (*.*)"));
    };
}

void CVeltroDlg::OnSave() {
    const QString proposed =
        QString::fromStdString(veltro::results::ProposedReportName(state_.CcbId));
    const QString path = chooseSavePath_(this, proposed);
    if (path.isEmpty()) {
        return;
    }
    const std::string report = veltro::results::FormatReport(state_);
    std::string error;
    if (!veltro::results::WriteFileAtomically(QFile::encodeName(path).toStdString(), report,
                                              &error)) {
        platform::ShowMessageBox("File error: the report was not saved.\r\n" + error,
                                 platform::kMbOk | platform::kMbIconStop);
    }
}

CVeltroDlg::SavePathChooser CVeltroDlg::DefaultHtmlPathChooser() {
    return [](QWidget* parent, const QString& proposedName) {
        return QFileDialog::getSaveFileName(parent, QString(), proposedName,
                                            QStringLiteral("HTML page (*.html);;All File (*.*)"));
    };
}

CVeltroDlg::UrlOpener CVeltroDlg::DefaultUrlOpener() {
    return [](const QUrl& url) {
        return QProcess::startDetached(QStringLiteral("xdg-open"),
                                       {QString::fromLatin1(url.toEncoded())});
    };
}

void CVeltroDlg::SetPageRun(std::optional<hist::RunRecord> record) {
    pageRun_ = std::move(record);
    saveHtmlAction_.setEnabled(pageRun_.has_value());
    openHtmlAction_.setEnabled(pageRun_.has_value());
}

void CVeltroDlg::OnSaveHtml() {
    if (!pageRun_) {
        return;
    }
    // A copy: the dialog turns the event loop.
    const hist::RunRecord run = *pageRun_;
    const QString proposed =
        QString::fromStdString(veltro::results::ReportBaseName(run.ccbId, run.startedMs) + ".html");
    const QString path = chooseHtmlPath_(this, proposed);
    if (path.isEmpty()) {
        return;
    }
    std::string error;
    if (!veltro::results::WriteHtmlReport(QFile::encodeName(path).toStdString(), run, run.startedMs,
                                          nullptr, &error)) {
        platform::ShowMessageBox("File error: the HTML report was not saved.\r\n" + error,
                                 platform::kMbOk | platform::kMbIconStop);
    }
}

void CVeltroDlg::OnOpenInBrowser() {
    if (!pageRun_) {
        return;
    }
    // Made again if something cleaned it away meanwhile.
    if (!pageDir_ || !QFileInfo(pageDir_->path()).isDir()) {
        QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (base.isEmpty()) {
            base = QDir::tempPath();
        }
        auto dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/veltro-pages-XXXXXX"));
        if (!dir->isValid()) {
            platform::ShowMessageBox("File error: the page for the browser was not written.\r\n" +
                                         base.toStdString() + ": " +
                                         dir->errorString().toStdString(),
                                     platform::kMbOk | platform::kMbIconStop);
            return;
        }
        pageDir_ = std::move(dir);
    }
    const hist::RunRecord& run = *pageRun_;
    // One file per board, written again by each of its runs.
    const QString path = pageDir_->filePath(QString::fromStdString(
        veltro::results::ReportBaseName(run.ccbId, run.startedMs) + ".html"));
    std::string error;
    if (!veltro::results::WriteHtmlReport(QFile::encodeName(path).toStdString(), run, run.startedMs,
                                          nullptr, &error)) {
        platform::ShowMessageBox(
            "File error: the page for the browser was not written.\r\n" + error,
            platform::kMbOk | platform::kMbIconStop);
        return;
    }
    if (!openUrl_(QUrl::fromLocalFile(path))) {
        platform::ShowMessageBox(
            "No browser could be started (xdg-open).\r\nThe page is " + path.toStdString(),
            platform::kMbOk | platform::kMbIconWarning);
    }
}

void CVeltroDlg::SetSelectionEnabled(bool enabled) {
    // A run keeps the selection it began with; a box changed meanwhile
    // would stand beside a lamp of the other selection.
    for (QCheckBox& check : checks_) {
        check.setEnabled(enabled);
    }
}

void CVeltroDlg::SetModalRunner(veltro::window::ModalRunner runner) {
    runModal_ = runner;
    settings_.SetModalRunner(std::move(runner));
}

// ---- closing ----------------------------------------------------------------

void CVeltroDlg::OnExit() {
    close();
}

void CVeltroDlg::SetOwnerEnabled(bool enabled) {
    // Nothing is handed back to the operator once closing has begun.
    const bool on = enabled && !closing_;
    body_.setEnabled(on);
    menuBar_.setEnabled(on);
}

void CVeltroDlg::closeEvent(QCloseEvent* event) {
    if (closeDone_) {
        event->accept();
        return;
    }
    // The window goes only once the worker has ended.
    event->ignore();
    if (closing_) {
        return;
    }
    if (runPending_ && worker_) {
        // No is the default: Enter must not stop a run. The question goes
        // by itself if the run ends while it is up (OnUpdateView).
        questionUp_ = true;
        const int answer = platform::ShowMessageBox(
            "A test run is in progress.\r\nStop the run and close Veltro?",
            platform::kMbYesNo | platform::kMbIconQuestion | veltro::window::kMbDefaultSecond);
        questionUp_ = false;
        if (answer != platform::kIdYes || closing_) {
            // A close from outside may have ended everything while the
            // question was up; its own close() could not act inside this one.
            if (closeDone_) {
                event->accept();
            }
            return;
        }
    }
    BeginClose();
    // Without a worker to wait for, the close is already done.
    if (closeDone_) {
        event->accept();
    }
}

void CVeltroDlg::CloseWithoutAsking() {
    // Nobody may be there to answer a box: the ones up now, and any asked
    // for while the worker ends, take their safe answer, so that the close
    // never waits for a person.
    veltro::window::QtMessageBoxPresenter::DismissBoxes();
    if (closing_ || closeDone_) {
        return;
    }
    BeginClose();
}

void CVeltroDlg::BeginClose() {
    closing_ = true;
    pollTimer_.stop();
    SetOwnerEnabled(false);
    // Ends a run, or a connect under way, at its next stop point.
    if (worker_) {
        worker_->RequestStop();
    }
    SaveProfile();
    if (!worker_) {
        FinishClose();
        return;
    }
    worker_->Quit();
    joinTimer_.start();
}

void CVeltroDlg::SaveProfile() {
    SaveConfig(profile_, config_);
    // The size the operator gave the window, not a maximised one.
    const QSize size = isMaximized() || isFullScreen() ? normalGeometry().size() : this->size();
    if (size.isValid()) {
        profile_.SetString(kWindowSection, kWidthKey, std::to_string(size.width()));
        profile_.SetString(kWindowSection, kHeightKey, std::to_string(size.height()));
    }
    std::string error;
    if (!profile_.Save(&error)) {
        platform::ShowMessageBox("The settings were not saved.\r\n" + error,
                                 platform::kMbOk | platform::kMbIconWarning);
    }
}

void CVeltroDlg::FinishClose() {
    closeDone_ = true;
    if (messageDlg_.isVisible()) {
        messageDlg_.close();
    }
    // The worker has ended: no run can be added any more.
    ReleaseHeldRuns(true);
    if (historyNotice_) {
        historyNotice_->close();
    }
    close();
    emit Finished();
}

void CVeltroDlg::StopWorkerServing() {
    if (!worker_) {
        return;
    }
    worker_->RequestStop();
    worker_->Quit();
    // The worker may be waiting on a call into this window: keep serving.
    while (!worker_->Join(5)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    worker_.reset();
}

// ---- history ----------------------------------------------------------------

void CVeltroDlg::OpenHistory() {
    // A store that cannot be opened is said once and never stops the
    // window: each run's Write tries again and keeps the run beside it.
    const hist::OpenStatus opened = keeper_.Open();
    if (!opened.message.empty()) {
        ShowHistoryNotice(opened.message, !opened.ok || opened.pendingLeft > 0);
    }
}

void CVeltroDlg::KeepRun(hist::RunRecord record) {
    const size_t before = keeper_.Held() + 1;
    const int ccbId = record.ccbId;
    const std::string runId = record.runId;
    const hist::WriteStatus kept = keeper_.Keep(
        std::move(record),
        [this](const hist::WriteStatus& status, size_t held) { TellKept(status, held); });
    if (kept.kind != hist::WriteStatus::kLost && before > 1) {
        ShowHistoryNotice("The " + RunsText(before - 1) +
                              " held in memory went into the history store " + keeper_.Path() +
                              " with this one.",
                          false);
    }
    if (ccbId != -1) {
        // Earlier runs are those before this one, as during the run.
        ShowBoardTitle(ccbId, runId);
    }
}

void CVeltroDlg::TellKept(const hist::WriteStatus& kept, size_t held) {
    switch (kept.kind) {
        case hist::WriteStatus::kStored:
            pendingTold_ = false;
            break;
        case hist::WriteStatus::kPending:
            // Safe beside the store; the next start takes it in.
            if (!pendingTold_) {
                pendingTold_ = true;
                ShowHistoryNotice(kept.message, true);
            } else {
                std::fprintf(stderr, "veltro: %s\n", kept.message.c_str());
            }
            break;
        case hist::WriteStatus::kLost:
            ShowHistoryNotice(kept.message + "\nVeltro holds " + RunsText(held) +
                                  " in memory and writes them after the next run or at "
                                  "close.",
                              true);
            break;
    }
}

void CVeltroDlg::ReleaseHeldRuns(bool tellOperator) {
    if (keeper_.Held() == 0 || keeper_.WriteHeld([this](const hist::WriteStatus& status,
                                                        size_t held) { TellKept(status, held); })) {
        return;
    }
    const std::deque<hist::RunRecord> left = keeper_.TakeHeld();
    for (const hist::RunRecord& record : left) {
        const std::string json = hist::ToJsonText(record);
        std::fwrite(json.data(), 1, json.size(), stderr);
    }
    std::fflush(stderr);
    if (tellOperator) {
        platform::ShowMessageBox("The history store " + keeper_.Path() + " could not take " +
                                     RunsText(left.size()) +
                                     ".\r\nTheir records were written to the standard error "
                                     "output.",
                                 platform::kMbOk | platform::kMbIconStop);
    }
}

void CVeltroDlg::ShowHistoryNotice(const std::string& text, bool problem) {
    historyNotices_.push_back(text);
    std::fprintf(stderr, "veltro: %s\n", text.c_str());
    // Modeless: the operator reads it when there is time; no test waits.
    if (!historyNotice_) {
        historyNotice_ = std::make_unique<QMessageBox>(this);
        historyNotice_->setObjectName(QStringLiteral("historyNotice"));
        historyNotice_->setWindowTitle(QStringLiteral("Veltro history"));
        historyNotice_->setWindowModality(Qt::NonModal);
        historyNotice_->setStandardButtons(QMessageBox::Ok);
    }
    QString shown = QString::fromStdString(text);
    if (historyNotice_->isVisible()) {
        // Not yet read: the new line goes under the earlier ones.
        shown = historyNotice_->text() + QStringLiteral("\n\n") + shown;
    }
    historyNotice_->setIcon(problem ? QMessageBox::Warning : QMessageBox::Information);
    historyNotice_->setText(shown);
    historyNotice_->show();
}

void CVeltroDlg::UpdateTitle() {
    if (state_.CcbId == -1) {
        titleBoard_ = -1;
        setWindowTitle(kCaption);
        return;
    }
    if (state_.CcbId != titleBoard_) {
        // The run that found it is not in the store yet.
        ShowBoardTitle(state_.CcbId, std::string());
    }
}

void CVeltroDlg::ShowBoardTitle(int ccbId, const std::string& exceptRunId) {
    titleBoard_ = ccbId;
    hist::BoardHistory board;
    if (!keeper_.Store().BoardSummary(ccbId, &board, exceptRunId).ok) {
        // Without a store there is no past to show.
        setWindowTitle(kCaption);
        return;
    }
    setWindowTitle(QString::fromStdString(hist::WindowTitle(ccbId, board)));
}
