#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "wave/FileListEntry.h"
#include "platform/Paths.h"

class QLabel;
class QToolButton;
class QTreeWidget;

namespace sonnetrix {

class TAboutForm;
class TCompleteForm;
class TCppWebBrowser;
class WorkerPool;
class TOptionsForm;
class TProcessForm;

// The main window (object name "MainForm"): the queue of WAV files, the toolbar commands and the
// status bar. It also drives conversion runs. GUI thread only. Its name, and those of its controls
// and handlers, are the original design's (see the README).
class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // `appDir` is the executable's folder (with its trailing delimiter); tests may name another.
  explicit TMainForm(QWidget* parent = nullptr, const std::string& appDir = ExeDir());
  ~TMainForm() override;

  // The dialogs the commands open. Set once at start-up, before the window is first shown.
  void SetForms(TOptionsForm* options, TAboutForm* about, TProcessForm* process,
                TCompleteForm* complete);

  // Picks the files for the Add command: full paths, empty when cancelled. The default shows the
  // multi-select file dialog; tests put their own here.
  std::function<QStringList()> ChooseFiles;
  // The Add dialog's filters: the audio files first when other audio files are accepted.
  QString AddDialogFilter() const;

  // The executable's folder (with its trailing delimiter) and the settings file for it
  // (IniPathFor: beside it while this user can write there).
  std::string AppDir;
  std::string IniPath;
  // The banner's movie file while the banner is on; empty while it is off.
  std::string AdMoviePath;

  int RowCount() const;
  FileListEntry Row(int index) const;
  QString PanelText(int panel) const;
  // Panel 1 shows the options dialog's summary; panel 2 the output folder.
  void SetPanelText(int panel, const QString& text);
  // True while a run's workers exist, that is until the GUI thread has handled the run's end.
  bool RunActive() const { return worker_ != nullptr; }

  QWidget* PanelToolbar;
  QToolButton* SpeedButtonAdd;
  QToolButton* SpeedButtonRemove;
  QToolButton* SpeedButtonClear;
  QToolButton* SpeedButtonConvert;
  QToolButton* SpeedButtonOptions;
  QToolButton* SpeedButtonAbout;
  QToolButton* SpeedButtonUpdate;
  QTreeWidget* ListView1;
  QStatusBar* StatusBar1;
  // The promotional banner at the right end of the toolbar.
  TCppWebBrowser* CppWebBrowser1;

 public slots:
  // Reads the header of `path` and appends a row when the file is accepted. Shows no message of
  // its own: a rejected file has been reported by the header reader.
  bool AddWaveFile(const QString& path);
  // Panel 0: the row count; panel 2 (output beside the sources only): the first selected row's
  // folder, else the first row's, else nothing.
  void RefreshStatusBar();
  void SpeedButtonAddClick();
  void SpeedButtonRemoveClick();
  void SpeedButtonClearClick();
  void SpeedButtonConvertClick();
  void SpeedButtonOptionsClick();
  void SpeedButtonAboutClick();
  void SpeedButtonUpdateClick();
  void FormActivate();
  void ListView1Click();
  // Sees every event the application delivers: true swallows a right-button press strictly
  // inside the banner's rectangle on this window.
  bool ApplicationEvents1Message(QObject* receiver, QEvent* e);
  // Takes the frame off every page the banner completes.
  void CppWebBrowser1DocumentComplete(QObject* sender, const QString& url);
  // The drop command: the window stays on top while the paths are read, then goes back.
  void DropFiles(const QStringList& paths);

 signals:
  // The GUI thread has handled a run's RunFinished and released its worker.
  void RunEnded();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private slots:
  // Queued by the run's observer from the worker threads, once per notification.
  void DeliverRunNotification();

 private:
  class RunObserver;

  QToolButton* MakeButton(int x, const char* name, const char* caption, const char* tip,
                          const char* themeIcon, const char* fallbackIcon);
  void CreateBanner();
  // The banner's start-up: reads [General] Ad, writes the movie file, loads the page. Reports a
  // failure in the error box and leaves the banner blank.
  void StartBanner();
  // The window's destruction handler, run by the destructor: removes the banner's movie file.
  // Defined in Banner.cpp, with the rest of the banner.
  void FormDestroy();
  void HandleRunFinished();
  // Lets a cancelled run finish its chunk. Spins an event loop: the worker may need the GUI
  // thread for a message box, so joining it here could dead-lock.
  void WaitForPreviousRun();
  void SetTopmost(bool on);
  // Puts the window wholly on its screen (PlaceWindow), at the classic place where it fits. Until
  // the window manager has framed the window its frame is estimated; once the frame is known
  // (event) the window is placed again with it.
  void PlaceOnScreen();

  TOptionsForm* options_ = nullptr;
  TAboutForm* about_ = nullptr;
  TProcessForm* process_ = nullptr;
  TCompleteForm* complete_ = nullptr;
  std::array<QLabel*, 3> panels_{};
  bool waiting_ = false;
  bool framePlaced_ = false;  // placed with the window manager's real frame
  bool paintPlaced_ = false;  // placed again after the first paint

  // Declared before the workers, which call it until their threads have ended.
  std::unique_ptr<RunObserver> observer_;
  // The application-wide event filter that calls ApplicationEvents1Message; a child of this.
  QObject* applicationEvents_ = nullptr;
  std::unique_ptr<WorkerPool> worker_;  // the run under way
};

// A top-level window's client size and the top-left of its frame.
struct WindowPlace {
  QSize size;
  QPoint framePos;
  bool operator==(const WindowPlace&) const = default;
};
// Where a window goes on a screen whose free area is `area`: `size` is its client area, `frame`
// what the window manager adds around it, `preferred` the frame's top-left it would like. The
// frame lies wholly inside the area: at `preferred` when it fits there, else centred on the area;
// a window too large for the area is made smaller to fit.
WindowPlace PlaceWindow(const QRect& area, const QSize& size, const QMargins& frame,
                        const QPoint& preferred);

// The icon a row shows for a file extension (".wav"): the desktop theme's icon for the type,
// else its generic audio or file icon, else our own.
QIcon FileTypeIcon(const QString& extension);

// The application's own icon, at the sizes it was drawn for.
QIcon AppIcon();

// Chooses an icon theme when the desktop set none and a usable one is installed.
void ApplyIconTheme();

}  // namespace sonnetrix
