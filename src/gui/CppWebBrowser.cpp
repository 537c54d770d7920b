/*
 * Reads a small HTML page by pattern matching, without a full parser, and shows its background,
 * one movie and an optional frame. Navigate creates the document; the document's Load fills its
 * fields from a stream and then calls back into DocumentLoaded, which builds the movie from them.
 * Painting only reads the state these calls leave behind. Load therefore needs a Navigate to
 * "about:blank" first, and both paths finish with a queued DocumentComplete.
 */
#include "gui/CppWebBrowser.h"

#include <QFile>
#include <QIODevice>
#include <QMovie>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QUrl>

namespace sonnetrix {

namespace {

// Character references in attribute values: the named ones a page needs, and numeric ones.
QString DecodeEntities(const QString& text) {
  static const QRegularExpression reference("&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z]+);");
  QString result;
  qsizetype last = 0;
  // A single pass: decoded text is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
  for (auto it = reference.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    result += text.mid(last, m.capturedStart() - last);
    last = m.capturedEnd();
    const QString name = m.captured(1);
    QString decoded = m.captured(0);  // unknown references stay as written
    if (name == "amp")
      decoded = "&";
    else if (name == "quot")
      decoded = "\"";
    else if (name == "apos")
      decoded = "'";
    else if (name == "lt")
      decoded = "<";
    else if (name == "gt")
      decoded = ">";
    else if (name.startsWith('#')) {
      bool ok = false;
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      // The prefix is cut before conversion: "#x41" parses "41" as hex (65, "A"), "#39" parses
      // "39" as decimal (an apostrophe). A number too large for uint clears ok, and the reference
      // stays as written.
      const uint code = hex ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
      if (ok && code > 0 && code <= 0x10FFFF) {
        const char32_t c = code;
        decoded = QString::fromUcs4(&c, 1);
      }
    }
    result += decoded;
  }
  return result + text.mid(last);
}

// Attributes without "=value" are skipped. Groups 2, 3 and 4 hold a double-quoted, single-quoted
// or bare value, of which one takes part in a match.
QMap<QString, QString> Attributes(const QString& tagBody) {
  static const QRegularExpression attribute(
      R"re(([A-Za-z_:][-A-Za-z0-9_:.]*)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  QMap<QString, QString> result;
  for (auto it = attribute.globalMatch(tagBody); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const QString name = m.captured(1).toLower();
    if (result.contains(name)) continue;  // the first of a name counts
    const QString value = m.capturedStart(2) >= 0   ? m.captured(2)
                          : m.capturedStart(3) >= 0 ? m.captured(3)
                                                    : m.captured(4);
    result.insert(name, DecodeEntities(value));
  }
  return result;
}

// "name: value; name: value" into a map with lower-case names.
QMap<QString, QString> Declarations(const QString& text) {
  QMap<QString, QString> result;
  for (const QString& part : text.split(';', Qt::SkipEmptyParts)) {
    const qsizetype colon = part.indexOf(':');
    if (colon < 0) continue;
    // Splits at the first colon, so a value may contain more of them. A repeated name overwrites
    // the earlier value, the reverse of Attributes.
    result.insert(part.left(colon).trimmed().toLower(), part.mid(colon + 1).trimmed());
  }
  return result;
}

// A movie reference names a local file: a plain path, or a file: URL.
QString LocalFile(const QString& reference) {
  // A plain path bypasses QUrl, which would give "%", "#" and "?" in a file name a special
  // meaning. Relative names and remote addresses yield an empty path, hence no movie.
  if (reference.startsWith('/')) return reference;
  const QUrl url(reference);
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

}  // namespace

void THtmlDocument::Load(QIODevice& stream) {
  source_ = stream.readAll();
  // Everything parsed from the previous page is reset, as a page that lacks an item leaves its
  // field untouched below.
  background_ = Qt::white;
  moviePath_.clear();
  movieSize_ = QSize();
  bodyStyle_.clear();

  QString page = QString::fromUtf8(source_);
  // Script bodies are not markup; drop them before looking for tags.
  static const QRegularExpression script(
      "<script\\b.*?</script\\s*>",
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
  page.remove(script);

  static const QRegularExpression style(
      "<style\\b[^>]*>(.*?)</style\\s*>",
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
  // "body" must follow the start, a space, a comma or "}" and stand right before the brace: "p,
  // body {" matches, "tbody {" and "body, p {" do not.
  static const QRegularExpression bodyRule("(?:^|[\\s,}])body\\s*\\{([^}]*)\\}",
                                           QRegularExpression::CaseInsensitiveOption);
  for (auto it = style.globalMatch(page); it.hasNext();) {
    const QString sheet = it.next().captured(1);
    for (auto rule = bodyRule.globalMatch(sheet); rule.hasNext();) {
      const QColor color(Declarations(rule.next().captured(1)).value("background-color"));
      // The last valid colour wins; a missing or unreadable one keeps what was found before.
      if (color.isValid()) background_ = color;
    }
  }

  // A tag ends at the first ">", even inside quotes, so attribute values must carry it as "&gt;".
  // End tags do not match.
  static const QRegularExpression tag("<\\s*([A-Za-z][A-Za-z0-9]*)([^>]*)>");
  QString objectMovie;
  QSize objectSize;
  bool haveEmbed = false;
  for (auto it = tag.globalMatch(page); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const QString name = m.captured(1).toLower();
    const QMap<QString, QString> attributes = Attributes(m.captured(2));
    // toInt gives 0 for a missing or non-numeric value such as "100%". If either side is 0, the
    // size counts as empty and the movie plays at its own size.
    const QSize size(attributes.value("width").toInt(), attributes.value("height").toInt());
    if (name == "body") {
      bodyStyle_ = Declarations(attributes.value("style"));
    } else if (name == "object") {
      objectSize = size;
    } else if (name == "param" &&
               attributes.value("name").compare("movie", Qt::CaseInsensitive) == 0) {
      objectMovie = attributes.value("value");
    } else if (name == "embed" && !haveEmbed) {
      // The first embed settles the matter even when its src is unusable; the object's movie is
      // then not tried.
      haveEmbed = true;
      moviePath_ = LocalFile(attributes.value("src"));
      movieSize_ = size;
    }
  }
  // Without an embed element the object's own parameter names the movie.
  if (!haveEmbed) {
    moviePath_ = LocalFile(objectMovie);
    movieSize_ = objectSize;
  }
  // Must come last: the browser reads the movie path and size set above.
  browser_.DocumentLoaded(QString());
}

void THtmlDocument::SetBodyStyle(const QString& name, const QString& value) {
  // Lasts only until the next Load, which clears the styles, so it has to be set again after each
  // one.
  bodyStyle_.insert(name.toLower(), value);
  browser_.update();
}

TCppWebBrowser::TCppWebBrowser(QWidget* parent) : QWidget(parent) {
  // The page blocks its own context menu; nothing here offers one either.
  setContextMenuPolicy(Qt::PreventContextMenu);
  setFocusPolicy(Qt::NoFocus);
  // Qt no longer erases the background, so paintEvent has to fill the whole widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Defined here because the header only forward-declares QMovie, which unique_ptr needs complete to
// delete.
TCppWebBrowser::~TCppWebBrowser() = default;

void TCppWebBrowser::Navigate(const QString& url) {
  // paintEvent uses document_ unchecked whenever movie_ is set, so the movie must not outlive the
  // document.
  movie_.reset();
  document_.reset();
  if (url.compare("about:blank", Qt::CaseInsensitive) == 0) {
    document_ = std::make_unique<THtmlDocument>(*this);
  }
  update();
  // Like a browser control, the notification comes from the event loop, after Navigate.
  QMetaObject::invokeMethod(
      this, [this, url] { emit DocumentComplete(this, url); }, Qt::QueuedConnection);
}

void TCppWebBrowser::DocumentLoaded(const QString& url) {
  movie_.reset();
  const QString path = document_ ? document_->MoviePath() : QString();
  if (!path.isEmpty()) {
    // The file name says nothing about the format: the reader goes by the content.
    movie_ = std::make_unique<QMovie>(path);
    const QSize size = document_->MovieSize();
    if (size.isValid() && !size.isEmpty()) movie_->setScaledSize(size);
    connect(movie_.get(), &QMovie::frameChanged, this, [this] { update(); });
    if (movie_->isValid())
      movie_->start();
    else
      movie_.reset();  // a page without a playable movie shows its background
  }
  update();
  QMetaObject::invokeMethod(
      this, [this, url] { emit DocumentComplete(this, url); }, Qt::QueuedConnection);
}

void TCppWebBrowser::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), document_ ? document_->BackgroundColor() : palette().window().color());
  if (movie_) {
    const QPixmap frame = movie_->currentPixmap();
    const QSize size = document_->MovieSize().isEmpty() ? frame.size() : document_->MovieSize();
    painter.drawPixmap(QRect(QPoint(0, 0), size), frame);
  }
  // An unset border counts as not "none", so a new page has the frame until SetBodyStyle removes
  // it. Drawn last, it lies over the movie.
  if (document_ && document_->BodyStyle("border").compare("none", Qt::CaseInsensitive) != 0) {
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.rect = rect();
    frame.lineWidth = 2;
    frame.frameShape = QFrame::StyledPanel;
    frame.state |= QStyle::State_Sunken;
    style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);
  }
}

}  // namespace sonnetrix
