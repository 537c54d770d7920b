/*
 * Lays out a small dialog with a fixed text and an OK button that closes it.
 */
#include "about/About.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace sonnetrix {

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
  setObjectName("AboutForm");
  setWindowTitle("About");
  // Passing the dialog as parent also installs the layout on it.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel("Korvane Sonnetrix\nWAV to MP3, WMA and Ogg Vorbis converter", this));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

}  // namespace sonnetrix
