#pragma once

#include <QDialog>
#include <QString>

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

  // The worker's notifications, applied in the order sent.
  void FileStarted(const QString& inputPath);
  void ProgressChanged(int current, int total);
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
};

}  // namespace sonnetrix
