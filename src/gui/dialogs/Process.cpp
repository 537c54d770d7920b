/*
 * Builds the progress dialog at a size that follows the desktop font, then turns the workers'
 * notifications into label text and bar values. BeginRun comes first, because the worker count it
 * stores decides how the later calls behave: with one worker the bars take the figures sent, with
 * several the total comes from the shared RunProgress. RunFinished ends the run and closes the
 * dialog if the user has not already done so.
 */
#include "gui/dialogs/Process.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

namespace sonnetrix {

TProcessForm::TProcessForm(QWidget* parent) : QDialog(parent) {
  setObjectName("ProcessForm");
  setWindowTitle("Processing");
  // A title bar without buttons: Cancel is the only way out while a run goes on.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

  Label1 = new QLabel("File:", this);
  Label1->setObjectName("Label1");
  Label2 = new QLabel("Current Progress", this);
  Label2->setObjectName("Label2");
  Label3 = new QLabel("Total Progress", this);
  Label3->setObjectName("Label3");
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar2 = new QProgressBar(this);
  ProgressBar2->setObjectName("ProgressBar2");
  for (QProgressBar* bar : {ProgressBar1, ProgressBar2}) {
    bar->setRange(0, 100);
    bar->setValue(0);
  }
  Bevel1 = new QFrame(this);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  ButtonCancel = new QPushButton("Cancel", this);
  ButtonCancel->setObjectName("ButtonCancel");
  // Cancel goes straight to reject() and leaves InProgress alone, which is how the code after the
  // modal loop can tell a cancel from a finished run.
  connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);

  // The classic layout (342 x 139, bars at x 104) assumes a small 8 pt font; with the desktop's
  // font the labels and rows may need more room, so grow from those sizes but never shrink.
  const int lineHeight = std::max(13, fontMetrics().height());
  // With small fonts every maximum below falls back to the classic figure: rows at 32 and 56,
  // bevel at 88, button at 104, so the height is 104 + 25 + 10 = 139.
  const int labelWidth = std::max(Label2->sizeHint().width(), Label3->sizeHint().width());
  const int barX = std::max(104, 16 + labelWidth + 8);
  const int barHeight = std::max(17, ProgressBar1->sizeHint().height());
  const int rowHeight = std::max(barHeight, lineHeight);
  const int row1 = std::max(32, 8 + lineHeight + 8);
  const int row2 = row1 + std::max(24, rowHeight + 7);
  // 217 is the least bar width and 21 the right margin: 104 + 217 + 21 = 342. Longer labels push
  // barX right and widen the dialog instead of squeezing the bars.
  const int width = std::max(342, barX + 217 + 21);
  const QSize buttonSize(std::max(75, ButtonCancel->sizeHint().width()),
                         std::max(25, ButtonCancel->sizeHint().height()));
  const int bevelY = row2 + std::max(32, rowHeight + 12);
  const int buttonY = bevelY + 16;

  Label1->setGeometry(16, 8, width - 37, lineHeight);
  Label2->setGeometry(16, row1 + (barHeight - lineHeight) / 2, labelWidth, lineHeight);
  Label3->setGeometry(16, row2 + (barHeight - lineHeight) / 2, labelWidth, lineHeight);
  ProgressBar1->setGeometry(barX, row1, width - 21 - barX, barHeight);
  ProgressBar2->setGeometry(barX, row2, width - 21 - barX, barHeight);
  Bevel1->setGeometry(16, bevelY, width - 29, 2);
  ButtonCancel->setGeometry((width - buttonSize.width()) / 2 - 5, buttonY, buttonSize.width(),
                            buttonSize.height());
  setFixedSize(width, buttonY + buttonSize.height() + 10);
}

// Leaves the controls alone; the first FileStarted replaces the old figures. A worker count of 0
// is raised to 1.
void TProcessForm::BeginRun(unsigned workers, std::size_t files) {
  workers_ = std::max(workers, 1u);
  shownWorker_ = 0;
  progress_ = RunProgress(workers_, files);
}

void TProcessForm::FileStarted(unsigned worker, const QString& inputPath) {
  path_ = inputPath;
  shownWorker_ = worker;
  // A long path keeps both of its ends; the whole of it is in the tool tip.
  Label1->setText(Label1->fontMetrics().elidedText(inputPath, Qt::ElideMiddle, Label1->width()));
  Label1->setToolTip(inputPath);
  ProgressBar1->setValue(0);
  if (workers_ == 1) {
    ProgressBar2->setValue(0);
  } else {
    progress_.FileStarted(worker);
    ProgressBar2->setValue(progress_.Total());  // replaces a previous run's figure
  }
  emit FileShown(inputPath);
}

void TProcessForm::ProgressChanged(unsigned worker, int current, int total) {
  if (workers_ == 1) {
    ProgressBar1->setValue(std::clamp(current, 0, 100));
    ProgressBar2->setValue(std::clamp(total, 0, 100));
    return;
  }
  // Progress of a file not on show still counts towards the total, but must not move the file bar.
  // The `total` argument is unused here, since one worker's figure does not describe the whole
  // run.
  if (worker == shownWorker_) ProgressBar1->setValue(std::clamp(current, 0, 100));
  progress_.Progress(worker, current);
  ProgressBar2->setValue(progress_.Total());
}

void TProcessForm::FileFinished(unsigned worker) {
  if (workers_ == 1) return;
  progress_.FileFinished(worker);
  ProgressBar2->setValue(progress_.Total());
}

// InProgress is cleared before reject(), so slots run by the closing already see the run as ended.
// After a cancel the dialog is hidden, and the check avoids a second rejection.
void TProcessForm::RunFinished() {
  InProgress = false;
  if (isVisible()) reject();
}

}  // namespace sonnetrix
