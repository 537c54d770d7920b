/*
 * Builds the windows in dependency order, then passes the dialogs to the main window, which
 * connects its toolbar buttons only then.
 */
#include "gui/Forms.h"

#include <QApplication>

#include "gui/dialogs/About.h"
#include "gui/MainForm.h"
#include "gui/dialogs/Complete.h"
#include "gui/dialogs/Process.h"
#include "gui/dialogs/Options.h"

namespace sonnetrix {

Forms::Forms() {
  // TMainForm's constructor renders theme icons to fixed pixmaps, so the theme must be set before
  // it.
  ApplyIconTheme();
  QApplication::setWindowIcon(AppIcon());  // every window's, message boxes' too
  main_ = std::make_unique<TMainForm>();
  MainForm = main_.get();
  OptionsForm = new TOptionsForm(MainForm);
  AboutForm = new TAboutForm(MainForm, MainForm->AppDir);
  ProcessForm = new TProcessForm(MainForm);
  CompleteForm = new TCompleteForm(MainForm);
  MainForm->SetForms(OptionsForm, AboutForm, ProcessForm, CompleteForm);
}

// Defined here because unique_ptr's deleter needs the complete TMainForm, which the header only
// forward-declares.
Forms::~Forms() = default;

}  // namespace sonnetrix
