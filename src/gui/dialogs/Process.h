#pragma once

#include <QDialog>
#include <QString>

#include <cstddef>

#include "conversion/WorkerPool.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

namespace sonnetrix {

// The progress dialog of a conversion run (object name "ProcessForm"), created once and reused.
// It applies the worker's notifications; all of it lives on the GUI thread.
class TProcessForm : public QDialog {
  Q_OBJECT

 public:
  explicit TProcessForm(QWidget* parent = nullptr);

  // True from the start of a run until its RunFinished has been applied. After the modal loop
  // it tells whether the user cancelled (still true) or the run closed the dialog (false).
  bool InProgress = false;

  // Readies the dialog for a run of `files` files converted by `workers` workers (1 or more).
  // With one worker the bars show that worker's own figures; with several, the file label and the
  // file bar follow the file most recently started and the total bar counts the work done across
  // workers (RunProgress), so it never goes back.
  void BeginRun(unsigned workers, std::size_t files);

  // The workers' notifications, each naming its worker (0 to workers - 1), applied in the order
  // sent.
  void FileStarted(unsigned worker, const QString& inputPath);
  void ProgressChanged(unsigned worker, int current, int total);
  void FileFinished(unsigned worker);
  // Ends the run: InProgress false, then closes the dialog (rejected) if it is still shown.
  void RunFinished();

  // The full path of the file on show (Label1 may show it shortened to fit).
  QString CurrentPath() const { return path_; }

  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QProgressBar* ProgressBar1;
  QProgressBar* ProgressBar2;
  QFrame* Bevel1;
  QPushButton* ButtonCancel;

 signals:
  // Emitted once FileStarted has been applied to the controls.
  void FileShown(const QString& inputPath);

 private:
  QString path_;
  unsigned workers_ = 1;
  unsigned shownWorker_ = 0;  // the worker whose file is on show
  RunProgress progress_;
};

}  // namespace sonnetrix
