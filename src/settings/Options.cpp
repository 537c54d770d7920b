/*
 * Builds a fixed dialog: one line of text about the output and an OK button that accepts it. The
 * widgets are children of the dialog, which deletes them.
 */
#include "settings/Options.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace sonnetrix {

TOptionsForm::TOptionsForm(QWidget* parent) : QDialog(parent) {
  setObjectName("OptionsForm");
  setWindowTitle("Options");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Output: MP3, 128kbps, beside the source files.", this));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

}  // namespace sonnetrix
