#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

namespace sonnetrix {

// The dialog that ends a run that was not cancelled (object name "CompleteForm").
class TCompleteForm : public QDialog {
  Q_OBJECT

 public:
  explicit TCompleteForm(QWidget* parent = nullptr);

  QLabel* Label1;
  QFrame* Bevel1;
  QPushButton* ButtonOk;
};

}  // namespace sonnetrix
