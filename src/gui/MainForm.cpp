#include "gui/MainForm.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMetaMethod>
#include <QMimeData>
#include <QMimeDatabase>
#include <QScreen>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <exception>

#include "conversion/ConvertThread.h"
#include "conversion/OutputPlacement.h"
#include "conversion/WorkerPool.h"
#include "gui/QtMessages.h"
#include "gui/dialogs/About.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Options.h"
#include "gui/dialogs/Process.h"
#include "gui/support/GuiSupport.h"
#include "input/SoundFileSource.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "settings/SettingsFile.h"
#include "wave/Waveinf.h"

// Resources of a static library need an explicit start-up call; Q_INIT_RESOURCE must stand
// outside any namespace.
static void InitResources() {
  Q_INIT_RESOURCE(sonnetrix);
}

namespace sonnetrix {

namespace {

enum Column { ColName, ColDirectory, ColSampleRate, ColChannels, ColSize, ColTime, ColumnCount };

constexpr int ToolbarIconSize = 32;
// The classic client size and place of the window.
constexpr QSize ClassicSize(633, 389);
constexpr QPoint ClassicPos(291, 227);
// A frame as window managers draw it, until the real one is known: a title bar and thin borders.
constexpr QMargins EstimatedFrame(4, 30, 4, 4);
constexpr QSize ToolbarButtonSize(49, 65);

// Themes ship their action icons at a few sizes only (24 and 48 in Adwaita), and QIcon never
// scales up: render the largest one down to one size so every button looks alike.
QIcon ToolbarIcon(const char* themeName, const char* fallbackName) {
  const QIcon own(QString(":/icons/%1.png").arg(fallbackName));
  QPixmap big = QIcon::fromTheme(themeName).pixmap(QSize(48, 48));
  // A theme whose icons are SVG only renders nothing without Qt's SVG plugin.
  if (big.isNull()) big = own.pixmap(QSize(ToolbarIconSize, ToolbarIconSize));
  return QIcon(
      big.scaled(ToolbarIconSize, ToolbarIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// The toolbar's buttons are as narrow as the classic 8 pt layout had them; with the desktop's
// font a caption such as "Remove" may not fit. Shrink the captions' font until each button's
// natural width fits, so no caption is elided.
QFont ToolbarFont(const QList<QToolButton*>& buttons) {
  QFont font = buttons.front()->font();
  auto fits = [&] {
    for (const QToolButton* button : buttons) {
      QToolButton probe;
      probe.setFont(font);
      probe.setText(button->text());
      probe.setIconSize(button->iconSize());
      probe.setIcon(button->icon());
      probe.setToolButtonStyle(button->toolButtonStyle());
      probe.setAutoRaise(button->autoRaise());
      const QSize hint = probe.sizeHint();
      if (hint.width() > ToolbarButtonSize.width() || hint.height() > ToolbarButtonSize.height())
        return false;
    }
    return true;
  };
  while (!fits() && font.pointSizeF() > 6) font.setPointSizeF(font.pointSizeF() - 0.5);
  return font;
}

}  // namespace

void ApplyIconTheme() {
  const QString current = QIcon::themeName();
  if (!current.isEmpty() && current != "hicolor") return;
  for (const QString& base : QIcon::themeSearchPaths()) {
    if (QFileInfo::exists(base + "/Adwaita/index.theme")) {
      QIcon::setThemeName("Adwaita");
      return;
    }
  }
}

WindowPlace PlaceWindow(const QRect& area, const QSize& size, const QMargins& frame,
                        const QPoint& preferred) {
  const QSize room = area.size().shrunkBy(frame);
  const QSize fitted = size.boundedTo(room).expandedTo(QSize(1, 1));
  const QSize outer = fitted.grownBy(frame);
  if (area.contains(QRect(preferred, outer))) return {fitted, preferred};
  return {fitted, area.topLeft() + QPoint((area.width() - outer.width()) / 2,
                                          (area.height() - outer.height()) / 2)};
}

QIcon AppIcon() {
  InitResources();
  QIcon icon;
  for (const char* file :
       {":/icons/sonnetrix-16.png", ":/icons/sonnetrix-32.png", ":/icons/sonnetrix.png"})
    icon.addFile(file);
  return icon;
}

QIcon FileTypeIcon(const QString& extension) {
  const QMimeDatabase mimeDb;
  const QMimeType type = mimeDb.mimeTypeForFile("x" + extension, QMimeDatabase::MatchExtension);
  const QIcon fallback(":/icons/audio.png");
  const QIcon icon =
      QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), fallback));
  // A theme whose icons are SVG only renders nothing without Qt's SVG plugin.
  return icon.pixmap(QSize(16, 16)).isNull() ? fallback : icon;
}

// Carries the workers' notifications to the GUI thread, in the order sent. A notification waits in
// a queue of this class, under a standard mutex, and the queued call that wakes the GUI thread
// carries no data: the hand-over is ordered by a lock that a thread checker sees, not only by Qt's
// event queue (whose futex-based locks it cannot see). One queue serves every worker of a run, so
// the GUI thread applies all of them in the one order they were sent.
class TMainForm::RunObserver {
 public:
  explicit RunObserver(TMainForm& form)
      : form_(form),
        deliver_(
            staticMetaObject.method(staticMetaObject.indexOfSlot("DeliverRunNotification()"))) {}

  // The observer of one worker, run by job `job` of the pool; every call comes from that job's
  // thread. The pool's own end is posted by RunEnded, so the worker's RunFinished posts nothing.
  class JobObserver : public ConvertObserver {
   public:
    JobObserver(RunObserver& relay, unsigned job, bool shared)
        : relay_(relay), job_(job), shared_(shared) {}
    void FileStarted(const std::string& inputPath) override {
      last_ = {-1, -1};
      // The progress dialog shows one of the files in hand: this thread's messages name theirs.
      if (shared_) NameThreadFile(inputPath);
      relay_.Post([&form = relay_.form_, job = job_, path = FromPath(inputPath)] {
        form.process_->FileStarted(job, path);
      });
    }
    // A chunk that moves neither figure changes no bar: it is not posted, which spares the GUI
    // thread (and the cores the workers need) thousands of calls per file. When several workers
    // share the dialog, each posts at most every 40 ms (25 a second is smooth to the eye): every
    // bar repaints at once, and the GUI thread competes with the workers for the cores. The file's
    // end (FileFinished) completes its share of the total bar, so nothing is lost by skipping.
    void ProgressChanged(int current, int total) override {
      if (std::pair{current, total} == last_) return;
      const auto now = std::chrono::steady_clock::now();
      if (shared_ && current < 100 && now - lastPost_ < std::chrono::milliseconds(40)) return;
      lastPost_ = now;
      last_ = {current, total};
      relay_.Post([&form = relay_.form_, job = job_, current, total] {
        form.process_->ProgressChanged(job, current, total);
      });
    }
    void FileFinished(const std::string&, bool) override {
      if (shared_) NameThreadFile("");
      relay_.Post([&form = relay_.form_, job = job_] { form.process_->FileFinished(job); });
    }
    void RunFinished() override {}

   private:
    RunObserver& relay_;
    const unsigned job_;
    const bool shared_;                 // one of several workers of the run
    std::pair<int, int> last_{-1, -1};  // the figures last posted for the file in hand
    std::chrono::steady_clock::time_point lastPost_{};
  };

  // Called once, from the last job of the run to end, after every worker's last notification.
  void RunEnded() {
    Post([&form = form_] { form.HandleRunFinished(); });
  }

  // GUI thread: runs the oldest notification not yet run. One queued call is posted for each
  // notification, so a nested event loop inside one still sees the rest in order.
  void DeliverOne() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next();
  }

 private:
  void Post(std::function<void()> notification) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(notification));
    }
    deliver_.invoke(&form_, Qt::QueuedConnection);
  }

  TMainForm& form_;
  const QMetaMethod deliver_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
};

TMainForm::TMainForm(QWidget* parent, const std::string& appDir)
    : QMainWindow(parent), observer_(std::make_unique<RunObserver>(*this)) {
  InitResources();
  setObjectName("MainForm");
  setWindowTitle("Korvane Sonnetrix");
  // Fixed size, system menu and minimise only.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setAcceptDrops(true);

  auto* client = new QWidget(this);
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  PanelToolbar = new QWidget(client);
  PanelToolbar->setObjectName("PanelToolbar");
  PanelToolbar->setFixedHeight(65);
  layout->addWidget(PanelToolbar);
  SpeedButtonAdd = MakeButton(0, "SpeedButtonAdd", "Add", "Add wav files", "list-add", "add");
  SpeedButtonRemove =
      MakeButton(48, "SpeedButtonRemove", "Remove", "Remove wav files", "list-remove", "remove");
  SpeedButtonClear =
      MakeButton(96, "SpeedButtonClear", "Clear", "Clear all wav files", "edit-clear", "clear");
  SpeedButtonConvert = MakeButton(160, "SpeedButtonConvert", "Convert", "Convert wav files to mp3",
                                  "system-run", "convert");
  SpeedButtonOptions =
      MakeButton(208, "SpeedButtonOptions", "Options", "Options", "preferences-system", "options");
  SpeedButtonAbout = MakeButton(272, "SpeedButtonAbout", "About", "About", "help-about", "about");
  SpeedButtonUpdate =
      MakeButton(320, "SpeedButtonUpdate", "Update", "Update", "system-software-update", "update");
  for (int x : {152, 264}) {
    auto* separator = new QFrame(PanelToolbar);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setGeometry(x, 2, 2, 60);
  }
  const QList<QToolButton*> buttons = {SpeedButtonAdd,     SpeedButtonRemove,  SpeedButtonClear,
                                       SpeedButtonConvert, SpeedButtonOptions, SpeedButtonAbout,
                                       SpeedButtonUpdate};
  const QFont captionFont = ToolbarFont(buttons);
  for (QToolButton* button : buttons) button->setFont(captionFont);
  CreateBanner();  // x 376..633 of the toolbar

  ListView1 = new QTreeWidget(client);
  ListView1->setObjectName("ListView1");
  ListView1->setColumnCount(ColumnCount);
  ListView1->setHeaderLabels(
      {"Wave Files", "Directory", "Sample rate", "Channels", "Size", "Time"});
  const int widths[ColumnCount] = {150, 180, 80, 60, 75, 60};
  for (int c = 0; c < ColumnCount; ++c) ListView1->setColumnWidth(c, widths[c]);
  // Numbers line up on the right, their headings with them.
  for (int c = ColSampleRate; c < ColumnCount; ++c)
    ListView1->headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  ListView1->header()->setStretchLastSection(false);
  ListView1->header()->setSectionsMovable(false);
  ListView1->setRootIsDecorated(false);
  ListView1->setItemsExpandable(false);
  ListView1->setUniformRowHeights(true);
  ListView1->setSortingEnabled(false);
  ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setTextElideMode(Qt::ElideMiddle);
  ListView1->setIconSize(QSize(16, 16));
  ListView1->setAcceptDrops(false);  // drops go to the window
  ListView1->viewport()->installEventFilter(this);
  layout->addWidget(ListView1, 1);
  setCentralWidget(client);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setSizeGripEnabled(false);
  const int panelWidths[3] = {120, 280, 150};
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new QLabel(StatusBar1);
    panels_[i]->setObjectName(QString("StatusPanel%1").arg(i));
    panels_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panels_[i]->setMinimumWidth(panelWidths[i]);
    if (i < 2) panels_[i]->setMaximumWidth(panelWidths[i]);
    // The folder panel keeps the end of a long path, which tells folders apart.
    StatusBar1->addWidget(panels_[i], i == 2 ? 1 : 0);
  }
  setStatusBar(StatusBar1);

  PlaceOnScreen();

  ChooseFiles = [this] {
    return QFileDialog::getOpenFileNames(this, QString(), QString(), AddDialogFilter());
  };

  AppDir = appDir;
  IniPath = IniPathFor(AppDir);
  StartBanner();
}

TMainForm::~TMainForm() {
  if (worker_) {
    // Only a cancelled run can still be finishing; it needs the event loop to end.
    worker_->Terminate();
    WaitForPreviousRun();
  }
  FormDestroy();
  // The application-wide event filter calls into this window: it must go before the window's
  // parts do (QWidget's destructor sends events while it deletes the children).
  delete std::exchange(applicationEvents_, nullptr);
}

QToolButton* TMainForm::MakeButton(int x, const char* name, const char* caption, const char* tip,
                                   const char* themeIcon, const char* fallbackIcon) {
  auto* button = new QToolButton(PanelToolbar);
  button->setObjectName(name);
  button->setText(caption);
  button->setToolTip(tip);
  button->setIcon(ToolbarIcon(themeIcon, fallbackIcon));
  button->setIconSize(QSize(ToolbarIconSize, ToolbarIconSize));
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setGeometry(QRect(QPoint(x, 0), ToolbarButtonSize));
  return button;
}

void TMainForm::SetForms(TOptionsForm* options, TAboutForm* about, TProcessForm* process,
                         TCompleteForm* complete) {
  options_ = options;
  about_ = about;
  process_ = process;
  complete_ = complete;
  connect(SpeedButtonAdd, &QToolButton::clicked, this, &TMainForm::SpeedButtonAddClick);
  connect(SpeedButtonRemove, &QToolButton::clicked, this, &TMainForm::SpeedButtonRemoveClick);
  connect(SpeedButtonClear, &QToolButton::clicked, this, &TMainForm::SpeedButtonClearClick);
  connect(SpeedButtonConvert, &QToolButton::clicked, this, &TMainForm::SpeedButtonConvertClick);
  connect(SpeedButtonOptions, &QToolButton::clicked, this, &TMainForm::SpeedButtonOptionsClick);
  connect(SpeedButtonAbout, &QToolButton::clicked, this, &TMainForm::SpeedButtonAboutClick);
  connect(SpeedButtonUpdate, &QToolButton::clicked, this, &TMainForm::SpeedButtonUpdateClick);
  connect(options_, &TOptionsForm::StatusPanelText, this, &TMainForm::SetPanelText);
}

int TMainForm::RowCount() const {
  return ListView1->topLevelItemCount();
}

FileListEntry TMainForm::Row(int index) const {
  const QTreeWidgetItem* item = ListView1->topLevelItem(index);
  auto text = [item](int c) { return ToPath(item->text(c)); };
  return {text(ColName),     text(ColDirectory), text(ColSampleRate),
          text(ColChannels), text(ColSize),      text(ColTime)};
}

QString TMainForm::PanelText(int panel) const {
  return panels_.at(panel)->text();
}

void TMainForm::SetPanelText(int panel, const QString& text) {
  QLabel* label = panels_.at(panel);
  label->setText(text);
  label->setToolTip(text);
  // The summary panel grows when the desktop's font needs more room than the classic width; the
  // folder panel takes what is left.
  if (panel == 1 && label->sizeHint().width() > label->maximumWidth()) {
    label->setFixedWidth(label->sizeHint().width());
  }
}

QString TMainForm::AddDialogFilter() const {
  const QString classic = "wav files(*.wav);;any files(*)";
  if (!options_ || options_->Settings.More.AnyAudioInput == 0) return classic;
  return "audio files(" + QString::fromStdString(AudioFilePatterns()) + ");;" + classic;
}

bool TMainForm::AddWaveFile(const QString& path) {
  const std::string file = ToPath(path);
  AdmittedFile admitted;
  const bool anyAudio = options_ && options_->Settings.More.AnyAudioInput != 0;
  if (!AdmitAudioFile(file, anyAudio, admitted)) return false;
  const FileListEntry& entry = admitted.entry;
  auto* item = new QTreeWidgetItem(ListView1);
  item->setIcon(ColName, FileTypeIcon(FromPath(ExtractFileExt(file))));
  item->setText(ColName, FromPath(entry.Name));
  item->setText(ColDirectory, FromPath(entry.Directory));
  item->setText(ColSampleRate, QString::fromStdString(entry.SampleRate));
  item->setText(ColChannels, QString::fromStdString(entry.Channels));
  item->setText(ColSize, QString::fromStdString(entry.Size));
  item->setText(ColTime, QString::fromStdString(entry.Time));
  for (int c = ColSampleRate; c < ColumnCount; ++c) item->setTextAlignment(c, Qt::AlignRight);
  item->setToolTip(ColName, FromPath(file));
  item->setToolTip(ColDirectory, FromPath(entry.Directory));
  return true;
}

void TMainForm::RefreshStatusBar() {
  panels_[0]->setText(QString::number(RowCount()) + " files");
  if (options_ && options_->Settings.CustomDir) return;  // the options dialog owns panel 2 then
  QString folder;
  const QTreeWidgetItem* shown = nullptr;
  for (int i = 0; i < RowCount() && !shown; ++i) {
    if (ListView1->topLevelItem(i)->isSelected()) shown = ListView1->topLevelItem(i);
  }
  if (!shown && RowCount() > 0) shown = ListView1->topLevelItem(0);
  if (shown) folder = shown->text(ColDirectory);
  panels_[2]->setText(folder);
  panels_[2]->setToolTip(folder);
}

void TMainForm::SpeedButtonAddClick() {
  Guarded([this] {
    const QStringList paths = ChooseFiles();
    if (paths.isEmpty()) return;  // cancelled: not even a refresh
    for (const QString& path : paths) {
      if (!AddWaveFile(path)) Messages().ShowMessage("Not a supported wave file.");
    }
    RefreshStatusBar();
  });
}

void TMainForm::SpeedButtonRemoveClick() {
  Guarded([this] {
    qDeleteAll(ListView1->selectedItems());
    RefreshStatusBar();
  });
}

void TMainForm::SpeedButtonClearClick() {
  Guarded([this] {
    ListView1->clear();
    RefreshStatusBar();
  });
}

void TMainForm::SpeedButtonConvertClick() {
  Guarded([this] {
    if (RowCount() == 0 || waiting_) return;
    // A cancelled run may still be finishing its chunk; its RunFinished must not reach this run.
    WaitForPreviousRun();
    if (RowCount() == 0) return;  // the list may have been cleared meanwhile

    std::vector<std::string> files;
    for (int i = 0; i < RowCount(); ++i) {
      const QTreeWidgetItem* item = ListView1->topLevelItem(i);
      files.push_back(ToPath(item->text(ColDirectory) + item->text(ColName)));
    }
    const ConversionSettings& settings = options_->Settings;
    const unsigned jobs = WorkersFor(settings.More.FilesAtOnce);
    // One worker converts the whole list in its order. Several take groups of rows that share an
    // output, so that no two of them ever write one file.
    auto groups =
        jobs == 1 ? std::vector<std::vector<std::string>>{files} : GroupByOutput(files, settings);
    const bool shared = jobs > 1 && groups.size() > 1;  // more than one worker will run
    worker_ = std::make_unique<WorkerPool>(std::move(groups), settings);
    // Skipping or numbering takes an output that exists for a finished one, so an output appears
    // under its name only once whole: a cancelled or failed file leaves nothing there that a later
    // run would skip. Overwriting keeps the classic in-place writing.
    const auto rule = static_cast<ExistingOutputRule>(settings.More.ExistingOutput);
    worker_->WholeOutputs = rule == ExistingOutputRule::Skip || rule == ExistingOutputRule::Number;
    process_->InProgress = true;
    worker_->Start(
        jobs,
        [observer = observer_.get(), shared](unsigned job, std::size_t) {
          return std::make_unique<RunObserver::JobObserver>(*observer, job, shared);
        },
        [observer = observer_.get()] { observer->RunEnded(); });
    // Before the workers' first notification: those are applied on this thread, in its loop.
    process_->BeginRun(worker_->Jobs(), files.size());
    process_->exec();
    if (process_->InProgress) {
      // Cancelled: the workers stay alive until the run's end has been handled here.
      worker_->Terminate();
      return;
    }
    complete_->exec();
  });
}

void TMainForm::SpeedButtonOptionsClick() {
  Guarded([this] { options_->exec(); });
}

void TMainForm::SpeedButtonAboutClick() {
  Guarded([this] { about_->exec(); });
}

void TMainForm::SpeedButtonUpdateClick() {
  OpenHomePage();
}

void TMainForm::FormActivate() {
  Guarded([this] { RefreshStatusBar(); });
}

void TMainForm::ListView1Click() {
  Guarded([this] { RefreshStatusBar(); });
}

void TMainForm::DeliverRunNotification() {
  observer_->DeliverOne();
}

void TMainForm::HandleRunFinished() {
  process_->RunFinished();
  repaint();
  // Every job has ended or is returning: joining them here is immediate.
  worker_.reset();
  emit RunEnded();
}

void TMainForm::WaitForPreviousRun() {
  if (!worker_) return;
  waiting_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QEventLoop loop;
  connect(this, &TMainForm::RunEnded, &loop, &QEventLoop::quit);
  // User input waits until the run has ended; message boxes the run shows meanwhile still work,
  // since they run their own loop.
  while (worker_) loop.exec(QEventLoop::ExcludeUserInputEvents);
  QApplication::restoreOverrideCursor();
  waiting_ = false;
}

void TMainForm::PlaceOnScreen() {
  const QScreen* shownOn = screen();
  if (!shownOn) {
    setFixedSize(ClassicSize);
    move(ClassicPos);
    return;
  }
  const QRect outer = frameGeometry();
  const QRect inner = geometry();
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                       outer.right() - inner.right(), outer.bottom() - inner.bottom());
  const bool framed = isVisible() && !frame.isNull();
  const WindowPlace place = PlaceWindow(shownOn->availableGeometry(), ClassicSize,
                                        framed ? frame : EstimatedFrame, ClassicPos);
  if (framed) framePlaced_ = true;
  if (place.size != size()) setFixedSize(place.size);
  if (place.framePos != pos()) move(place.framePos);
}

void TMainForm::SetTopmost(bool on) {
  if (QWindow* window = windowHandle()) window->setFlag(Qt::WindowStaysOnTopHint, on);
  if (on) raise();
}

void TMainForm::DropFiles(const QStringList& paths) {
  SetTopmost(true);
  struct BackFromTop {
    TMainForm* form;
    ~BackFromTop() { form->SetTopmost(false); }
  } back{this};
  Guarded([&] {
    for (const QString& path : paths) AddWaveFile(path);  // the reader has reported rejections
    RefreshStatusBar();
  });
}

bool TMainForm::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) FormActivate();
  // The window manager frames the window before it first shows it (the first paint), or, when
  // it comes later, moves the window into its frame: then the frame is known.
  if (!framePlaced_ && isVisible()) {
    if (e->type() == QEvent::Move) PlaceOnScreen();
    if (e->type() == QEvent::Paint && !paintPlaced_) {
      paintPlaced_ = true;
      QMetaObject::invokeMethod(this, &TMainForm::PlaceOnScreen, Qt::QueuedConnection);
    }
  }
  return QMainWindow::event(e);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == ListView1->viewport() && e->type() == QEvent::MouseButtonRelease) {
    ListView1Click();
  }
  return QMainWindow::eventFilter(watched, e);
}

void TMainForm::closeEvent(QCloseEvent* e) {
  if (worker_) {
    worker_->Terminate();
    WaitForPreviousRun();
  }
  QMainWindow::closeEvent(e);
}

namespace {
QStringList LocalPaths(const QMimeData* data) {
  QStringList paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) paths << QDir::toNativeSeparators(url.toLocalFile());
  }
  return paths;
}
}  // namespace

void TMainForm::dragEnterEvent(QDragEnterEvent* e) {
  if (!LocalPaths(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void TMainForm::dragMoveEvent(QDragMoveEvent* e) {
  if (!LocalPaths(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* e) {
  const QStringList paths = LocalPaths(e->mimeData());
  if (paths.isEmpty()) return;
  e->acceptProposedAction();
  DropFiles(paths);
}

}  // namespace sonnetrix
