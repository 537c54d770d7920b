#pragma once

#include <memory>

namespace sonnetrix {

class TAboutForm;
class TCompleteForm;
class TMainForm;
class TOptionsForm;
class TProcessForm;

// The application's five long-lived windows, created in start-up order: the main window, then
// the options, About, progress and completion dialogs. The main window owns the dialogs (as their
// Qt parent, so they centre on it) and this object owns the main window. None is shown here.
class Forms {
 public:
  Forms();
  ~Forms();
  Forms(const Forms&) = delete;
  Forms& operator=(const Forms&) = delete;

  TMainForm* MainForm;
  TOptionsForm* OptionsForm;
  TAboutForm* AboutForm;
  TProcessForm* ProcessForm;
  TCompleteForm* CompleteForm;

 private:
  std::unique_ptr<TMainForm> main_;
};

}  // namespace sonnetrix
