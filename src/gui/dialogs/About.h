#pragma once

#include <QDialog>

#include <string>

#include "platform/FileVersionText.h"
#include "platform/Paths.h"

class QFrame;
class QLabel;
class QPushButton;

namespace sonnetrix {

// The maker's home page: a build setting (the CMake cache variable HomePageAddress).
extern const char* const HomePageAddress;

// Asks the desktop's URL handler to open HomePageAddress in the default web browser; never goes
// through a shell command line. Whether the desktop managed is not looked at.
void OpenHomePage();

// The About dialog (object name "AboutForm"): product, version, home-page link and the encoder
// versions as they were at start-up. GUI thread only.
class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  // Fills the encoder versions at once: loads and unloads the MP3 library from `appDir` (which
  // may show that library's own messages) and reads the WMA library's stamp with `readStamp`.
  explicit TAboutForm(QWidget* parent = nullptr, const std::string& appDir = ExeDir(),
                      VersionStampReader readStamp = ReadVersionStamp);

  QFrame* Bevel2;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  // The home-page link: HomePageAddress's host name, blue, underlined; a click opens the page.
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label8;
  QLabel* Label9;
  QLabel* Label10;
  QLabel* Image1;
  QFrame* Bevel1;
  QPushButton* ButtonOk;

 public slots:
  // Label4's click: opens the home page.
  void Label4Click();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void FormCreate();
  // Shrinks the dialog's font until every text fits its place in the fixed layout.
  void FitFont();
  QLabel* MakeLabel(const char* name, int x, int y, const QString& text);

  std::string appDir_;
  VersionStampReader readStamp_;
};

}  // namespace sonnetrix
