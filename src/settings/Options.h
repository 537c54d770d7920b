#pragma once

#include <QDialog>

#include "settings/ConversionSettings.h"

namespace sonnetrix {

// The options dialog (object name "OptionsForm"). It owns the application's one
// ConversionSettings, which holds its start-up values until the dialog loads the settings file.
// GUI thread only; a run works from a copy.
class TOptionsForm : public QDialog {
  Q_OBJECT

 public:
  explicit TOptionsForm(QWidget* parent = nullptr);

  ConversionSettings Settings;
};

}  // namespace sonnetrix
