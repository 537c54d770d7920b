#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

#include "settings/ConversionSettings.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QToolButton;

namespace sonnetrix {

// The options dialog (object name "OptionsForm"). It owns the application's one
// ConversionSettings, loaded from the settings file once at start-up (LoadAtStartup) and again at
// every opening. The controls edit Settings at once; Ok saves it, Cancel reloads it, the close box
// keeps it unsaved. GUI thread only; a run works from a copy.
class TOptionsForm : public QDialog {
  Q_OBJECT

 public:
  explicit TOptionsForm(QWidget* parent = nullptr);

  ConversionSettings Settings;
  // Both set by FormCreate; tests may point IniPath elsewhere.
  std::string DefaultOutputDir;
  std::string IniPath;

  // Picks the output folder: a full path, empty when cancelled. The default shows Qt's folder-only
  // dialog; tests put their own here.
  std::function<QString()> ChooseFolder;

  QTabWidget* PageControl1;
  QGroupBox* GroupBox6;
  QRadioButton* RadioFormatMP3;
  QRadioButton* RadioFormatWMA;
  QRadioButton* RadioFormatOGG;
  QGroupBox* GroupBox5;
  QRadioButton* RadioSourceDir;
  QRadioButton* RadioCustomDir;
  QLineEdit* EditOutputDir;
  // The folder button beside EditOutputDir: opens the folder browser (SpeedButton1Click).
  QToolButton* SpeedButton1;
  QGroupBox* GroupBox2;
  QComboBox* ComboBoxMP3Bitrate;
  QGroupBox* GroupBox4;
  QCheckBox* CheckBoxMP3CRC;
  QCheckBox* CheckBoxMP3Copyright;
  QCheckBox* CheckBoxMP3Original;
  QCheckBox* CheckBoxMP3Private;
  QGroupBox* GroupBox8;
  QComboBox* ComboBoxWMABitrate;
  QGroupBox* GroupBox1;
  QComboBox* ComboBoxOGGQuality;
  // The extensions' page, "More", after the classic four; its controls edit Settings.More.
  QWidget* TabSheetMore;
  QCheckBox* CheckBoxAnyAudioInput;
  QCheckBox* CheckBoxDownmixToStereo;
  QSpinBox* SpinEditFilesAtOnce;
  QComboBox* ComboBoxExistingOutput;
  QCheckBox* CheckBoxCopyTags;
  QComboBox* ComboBoxReplayGain;  // "none", "track", "album"
  QPushButton* ButtonDefault;
  QPushButton* ButtonOk;
  QPushButton* ButtonCancel;

 public slots:
  void FormCreate();
  // Start-up, once the main window exists and before any file is queued: loads the settings file
  // and shows the summary, so saved settings apply from the first run on. A failure is reported
  // as on opening; the fields read before it keep their new values.
  void LoadAtStartup();
  void FormShow();
  // Runs once per opening, after FormShow: reloads the settings file and refreshes the summary.
  void FormActivate();
  void ButtonOkClick();
  void ButtonCancelClick();
  void ButtonDefaultClick();
  // Lets the user pick the output folder; a chosen one goes to Settings and EditOutputDir.
  void SpeedButton1Click();
  // Panel 1: the format and its bit rate or quality; panel 2: the output folder, only when the
  // outputs go to it (the main window shows the source folder there otherwise).
  void ShowSettingsSummary();

 signals:
  // Text for a panel of the main window's status bar.
  void StatusPanelText(int panel, const QString& text);

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  // Loads the file into Settings; the controls show what was loaded even when a key fails.
  void Reload();
  // Puts Settings into the controls without feeding it back.
  void ShowControls();
};

}  // namespace sonnetrix
