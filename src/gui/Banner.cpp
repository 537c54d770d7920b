// The main window's promotional banner: its start-up, its movie file, and the swallowing of
// right-button presses over it.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QMouseEvent>

#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gui/CppWebBrowser.h"
#include "gui/MainForm.h"
#include "platform/IniFile.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "platform/ReplaceFile.h"

namespace sonnetrix {

namespace {

// The banner's movie file. The name is the original design's; what it holds is the resource
// "ADFlash", a GIF animation (banner/ADFlash.gif) that the banner control plays.
constexpr char MovieFileName[] = "_SonnetrixAd.swf";

QByteArray Resource(const char* name) {
  QFile file(QString(":/") + name);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(std::string("Missing resource ") + name);
  return file.readAll();
}

// A value for a double- or single-quoted attribute: nothing in it can end the attribute.
QByteArray AttributeText(const std::string& value) {
  QByteArray text;
  for (char c : value) {
    switch (c) {
      case '&':
        text += "&amp;";
        break;
      case '"':
        text += "&quot;";
        break;
      case '\'':
        text += "&#39;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      default:
        text += c;
    }
  }
  return text;
}

// Forwards every event the application delivers to the main window's handler.
class ApplicationEventFilter : public QObject {
 public:
  explicit ApplicationEventFilter(TMainForm& form) : QObject(&form), form_(form) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    return form_.ApplicationEvents1Message(watched, e);
  }

 private:
  TMainForm& form_;
};

}  // namespace

void TMainForm::CreateBanner() {
  CppWebBrowser1 = new TCppWebBrowser(PanelToolbar);
  CppWebBrowser1->setObjectName("CppWebBrowser1");
  CppWebBrowser1->setGeometry(376, 0, 257, 65);
  connect(CppWebBrowser1, &TCppWebBrowser::DocumentComplete, this,
          &TMainForm::CppWebBrowser1DocumentComplete);
  applicationEvents_ = new ApplicationEventFilter(*this);
}

void TMainForm::StartBanner() {
  try {
    if (ReadPrivateProfileString("General", "Ad", "", IniPath) == "0") {
      // Off: out of sight beyond the right edge, nothing written, nothing loaded.
      CppWebBrowser1->setVisible(false);
      CppWebBrowser1->move(width() + 100, CppWebBrowser1->y());
      return;
    }
    CppWebBrowser1->setVisible(true);

    // A folder only this user can write to: a file planted by someone else can never be
    // followed or read back as our movie.
    const std::string folder = PrivateRuntimeDir();
    if (folder.empty())
      throw std::runtime_error(std::string("Cannot create file ") + MovieFileName);
    AdMoviePath = folder + MovieFileName;
    const QByteArray movie = Resource("ADFlash");
    if (!ReplaceFile(AdMoviePath, std::string_view(movie.constData(), movie.size())))
      throw std::runtime_error("Cannot create file " + AdMoviePath);

    // The page's lines, each ended by CR LF, with the movie's path in place of the placeholder.
    QList<QByteArray> lines = Resource("ShowFlashHtml").split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();  // after the last line end
    QByteArray page;
    for (QByteArray& line : lines) {
      if (line.endsWith('\r')) line.chop(1);
      page += line + "\r\n";
    }
    page.replace("iniflash.swf", AttributeText(AdMoviePath));
    QBuffer stream(&page);

    CppWebBrowser1->Navigate("about:blank");
    if (!CppWebBrowser1->Document() || CppWebBrowser1->Busy()) return;  // stays blank
    stream.open(QIODevice::ReadOnly);
    // Lets what the navigation queued (its document-complete) run before the page loads.
    QCoreApplication::processEvents();
    THtmlDocument* document = CppWebBrowser1->Document();
    if (!document) throw std::runtime_error("The banner page cannot be loaded");
    document->Load(stream);
  } catch (const std::exception& e) {
    Messages().ShowException(e.what());
  }
}

void TMainForm::FormDestroy() {
  // unlink removes a link itself, never what it points to.
  if (!AdMoviePath.empty()) unlink(AdMoviePath.c_str());
}

void TMainForm::CppWebBrowser1DocumentComplete(QObject* sender, const QString&) {
  if (sender != CppWebBrowser1) return;
  if (THtmlDocument* document = CppWebBrowser1->Document())
    document->SetBodyStyle("border", "none");
}

bool TMainForm::ApplicationEvents1Message(QObject* receiver, QEvent* e) {
  if (e->type() != QEvent::MouseButtonPress) return false;
  const auto* press = static_cast<QMouseEvent*>(e);
  if (press->button() != Qt::RightButton) return false;
  // Only presses on this window count: a dialog lying over the banner keeps its own.
  const auto* widget = qobject_cast<QWidget*>(receiver);
  if (!widget || widget->window() != this) return false;
  const QPoint p = PanelToolbar->mapFromGlobal(press->globalPosition().toPoint());
  const QRect r = CppWebBrowser1->geometry();
  // Strictly inside: a press on the edge passes.
  return r.left() < p.x() && p.x() < r.left() + r.width() && r.top() < p.y() &&
         p.y() < r.top() + r.height();
}

}  // namespace sonnetrix
