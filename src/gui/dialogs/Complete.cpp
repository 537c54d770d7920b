/*
 * Lays out the small end-of-run dialog once, in its constructor, from the sizes its label and
 * button ask for, and then fixes its size.
 */
#include "gui/dialogs/Complete.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace sonnetrix {

TCompleteForm::TCompleteForm(QWidget* parent) : QDialog(parent) {
  setObjectName("CompleteForm");
  setWindowTitle("Complete");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  Label1 = new QLabel("Completed converting!", this);
  Label1->setObjectName("Label1");
  QFont large = Label1->font();
  // One point above the desktop's font but at least 10: 8 gives 10, 11 gives 12.
  large.setPointSizeF(std::max(10.0, large.pointSizeF() + 1));
  Label1->setFont(large);
  Bevel1 = new QFrame(this);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  ButtonOk = new QPushButton("OK", this);
  ButtonOk->setObjectName("ButtonOk");
  ButtonOk->setDefault(true);
  connect(ButtonOk, &QPushButton::clicked, this, &QDialog::accept);

  // 234 x 101 with the label at 40,16 for a small font; grow with the desktop's font.
  const QSize label = Label1->sizeHint();
  // The minimum applies up to a label 154 wide (40 + 154 + 40 = 234); one of 200 makes the dialog
  // 280 wide.
  const int width = std::max(234, 40 + label.width() + 40);
  const int bevelY = std::max(56, 16 + label.height() + 20);
  const QSize button(std::max(75, ButtonOk->sizeHint().width()),
                     std::max(25, ButtonOk->sizeHint().height()));
  Label1->setGeometry((width - label.width()) / 2, 16, label.width(), label.height());
  Bevel1->setGeometry(8, bevelY, width - 17, 2);
  ButtonOk->setGeometry((width - button.width()) / 2, bevelY + 8, button.width(), button.height());
  // With the minimum sizes the height is 56 + 8 + 25 + 12 = 101.
  setFixedSize(width, bevelY + 8 + button.height() + 12);
}

}  // namespace sonnetrix
