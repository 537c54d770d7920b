#pragma once

#include <QDialog>

namespace sonnetrix {

// The About dialog (object name "AboutForm").
class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutForm(QWidget* parent = nullptr);
};

}  // namespace sonnetrix
