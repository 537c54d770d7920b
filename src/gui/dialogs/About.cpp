/*
 * Builds the About dialog at fixed pixel positions and fills in the encoder versions while it is
 * being constructed. The constructor creates the labels, FormCreate supplies the texts that depend
 * on the encoder libraries, and FitFont then measures every text and shrinks the font if one is
 * too wide. The home-page link is a plain label: the dialog filters its events and turns a
 * left-button release over it into OpenHomePage.
 */
#include "gui/dialogs/About.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include "Version.h"
#include "encoders/Wavtomp3.h"
#include "platform/Library.h"

#ifndef SONNETRIX_HOME_PAGE
#error "SONNETRIX_HOME_PAGE comes from the build (CMake cache variable HomePageAddress)"
#endif

namespace sonnetrix {

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to this file. The bytes must be UTF-8, since the readers here decode
// them with fromUtf8.
const char* const HomePageAddress = SONNETRIX_HOME_PAGE;

void OpenHomePage() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(HomePageAddress)));
}

namespace {

// FitFont takes its limits from these two rectangles, so moving the frame or the picture moves the
// limits too.
constexpr QRect BevelRect(16, 16, 297, 161);
constexpr QRect ImageRect(224, 56, 64, 64);
constexpr int TextMargin = 6;  // kept free between a text and whatever stands right of it

}  // namespace

TAboutForm::TAboutForm(QWidget* parent, const std::string& appDir, VersionStampReader readStamp)
    : QDialog(parent), appDir_(appDir), readStamp_(std::move(readStamp)) {
  setObjectName("AboutForm");
  setWindowTitle("About");
  // Fixed dialog border: not resizable, close box only.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(328, 235);

  Bevel2 = new QFrame(this);
  Bevel2->setObjectName("Bevel2");
  Bevel2->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Bevel2->setGeometry(BevelRect);

  Label1 = MakeLabel("Label1", 24, 32, "Korvane Sonnetrix");
  QPalette maroon = Label1->palette();
  maroon.setColor(QPalette::WindowText, QColor(0x80, 0x00, 0x00));
  Label1->setPalette(maroon);
  Label2 = MakeLabel("Label2", 24, 56, QString("Version: ") + SonnetrixVersion);
  Label3 = MakeLabel("Label3", 24, 80, "Home Page: ");
  // Only the host part is shown. QUrl finds no host in an address without a scheme, so the setting
  // needs one for this label to have text.
  Label4 = MakeLabel("Label4", 88, 80, QUrl(QString::fromUtf8(HomePageAddress)).host());
  QPalette blue = Label4->palette();
  blue.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0xff));
  Label4->setPalette(blue);
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->setToolTip(QString::fromUtf8(HomePageAddress));
  // QLabel has no clicked signal, hence the event filter.
  Label4->installEventFilter(this);
  Label6 = MakeLabel("Label6", 24, 104, "MP3 Encoder:");
  Label7 = MakeLabel("Label7", 104, 104, QString());
  Label5 = MakeLabel("Label5", 24, 128, "WMA Encoder:");
  Label8 = MakeLabel("Label8", 104, 128, QString());
  Label9 = MakeLabel("Label9", 24, 152, "OGG Encoder:");
  Label10 = MakeLabel("Label10", 104, 152, "lib vorbis 1.1.2");

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(ImageRect);
  Image1->setPixmap(QIcon(":/icons/sonnetrix.png").pixmap(ImageRect.size(), devicePixelRatio()));

  Bevel1 = new QFrame(this);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel1->setGeometry(8, 192, 313, 2);

  ButtonOk = new QPushButton("OK", this);
  ButtonOk->setObjectName("ButtonOk");
  ButtonOk->setGeometry(128, 200, 75, 25);
  ButtonOk->setDefault(true);
  connect(ButtonOk, &QPushButton::clicked, this, &QDialog::accept);

  // The order matters: FormCreate sets texts whose widths FitFont has to measure.
  FormCreate();
  FitFont();
}

// Sets a position but no size; FitFont sizes the labels through adjustSize.
QLabel* TAboutForm::MakeLabel(const char* name, int x, int y, const QString& text) {
  auto* label = new QLabel(text, this);
  label->setObjectName(name);
  label->move(x, y);
  return label;
}

// Needs appDir_ to end with its delimiter, because the library's file name is appended to it
// directly.
void TAboutForm::FormCreate() {
  {
    // Loads the MP3 library (its own messages come from here), then unloads it at once.
    WavToMp3 mp3(appDir_);
    Label7->setText(QString::fromStdString(mp3.GetVersionText()));
  }
  // Only the stamp is read: the WMA library is not loaded.
  const std::string wma = appDir_ + LibraryFileName("wmaudsdk");
  Label8->setText(
      QString::fromStdString("Windows Media Audio SDK " + FileVersionText(wma, readStamp_)));
}

void TAboutForm::FitFont() {
  // The layout is fixed in pixels; the desktop's font may be wider than the classic 8 points.
  // Texts must end before the next column, the picture or the frame's inner edge.
  const int frameRight = BevelRect.right() - TextMargin;
  // QRect::right() is the last pixel inside, so frameRight is 16 + 297 - 1 - 6 = 306, and
  // imageLeft is 224 - 6 = 218.
  const int imageLeft = ImageRect.left() - TextMargin;
  struct Limit {
    QLabel* label;
    int right;
  };
  // Rows beside the picture (y 56 to 119) stop at imageLeft; the rows at 32, 128 and 152 may run
  // on to frameRight. Captions stop just before the value to their right.
  const Limit limits[] = {{Label1, frameRight},       {Label2, imageLeft},
                          {Label3, Label4->x() - 1},  {Label4, imageLeft},
                          {Label6, Label7->x() - 2},  {Label7, imageLeft},
                          {Label5, Label8->x() - 2},  {Label8, frameRight},
                          {Label9, Label10->x() - 2}, {Label10, frameRight}};
  QFont base = font();
  // Label1 and Label4 carry fonts of their own, so both are derived again from each size tried.
  // The labels are resized last, once their fonts are final.
  auto apply = [&](const QFont& f) {
    setFont(f);
    QFont title = f;
    title.setPointSizeF(f.pointSizeF() * 10.0 / 8.0);  // the product name is two points up
    Label1->setFont(title);
    QFont link = f;
    link.setUnderline(true);
    Label4->setFont(link);
    for (const Limit& l : limits) l.label->adjustSize();
  };
  auto fits = [&] {
    for (const Limit& l : limits) {
      if (l.label->geometry().right() > l.right) return false;
    }
    return true;
  };
  apply(base);
  // Goes down half a point at a time and stops at 6.5 points even if a text is still too wide:
  // from 9 it tries 8.5, 8 and so on.
  while (!fits() && base.pointSizeF() > 6.5) {
    base.setPointSizeF(base.pointSizeF() - 0.5);
    apply(base);
  }
}

void TAboutForm::Label4Click() {
  OpenHomePage();
}

// The type test comes first, which makes the casts to QMouseEvent valid. A press on the link that
// is released outside it arrives here too, and the rectangle test ignores it.
bool TAboutForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == Label4 && e->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton &&
      Label4->rect().contains(static_cast<QMouseEvent*>(e)->position().toPoint())) {
    Label4Click();
    return true;
  }
  return QDialog::eventFilter(watched, e);
}

}  // namespace sonnetrix
