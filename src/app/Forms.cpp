/*
 * Creates the main window and its four companion forms, then links them together.
 */
#include "app/Forms.h"

#include <QApplication>

#include "about/About.h"
#include "app/MainForm.h"
#include "conversion/Complete.h"
#include "conversion/Process.h"
#include "settings/Options.h"

namespace sonnetrix {

Forms::Forms() {
  ApplyIconTheme();
  QApplication::setWindowIcon(AppIcon());  // every window's, message boxes' too
  main_ = std::make_unique<TMainForm>();
  // Non-owning; main_ deletes the window.
  MainForm = main_.get();
  OptionsForm = new TOptionsForm(MainForm);
  AboutForm = new TAboutForm(MainForm, MainForm->AppDir);
  ProcessForm = new TProcessForm(MainForm);
  CompleteForm = new TCompleteForm(MainForm);
  // The four forms take MainForm when constructed, so it can receive their pointers only
  // afterwards.
  MainForm->SetForms(OptionsForm, AboutForm, ProcessForm, CompleteForm);
}

Forms::~Forms() = default;

}  // namespace sonnetrix
