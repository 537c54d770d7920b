#pragma once

#include <QColor>
#include <QMap>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

class QIODevice;
class QMovie;

namespace sonnetrix {

class TCppWebBrowser;

// The document shown by a TCppWebBrowser. It understands the little HTML a banner page uses: the
// body's background colour from the page's style sheet, the body's inline style, and one movie
// named by an <embed src> (or an <object>'s "movie" parameter) with its width and height.
// Scripts are not run. Owned by its browser; valid until the browser's next Navigate or Load.
class THtmlDocument {
 public:
  explicit THtmlDocument(TCppWebBrowser& browser) : browser_(browser) {}

  // Replaces the document by the page read from `stream` (from its current position to its
  // end, UTF-8), as a browser document loads itself from a stream. The stream stays the
  // caller's. Ends with the browser's document-complete notification.
  void Load(QIODevice& stream);

  // The page as loaded (empty for the blank page).
  const QByteArray& Source() const { return source_; }
  QColor BackgroundColor() const { return background_; }
  // The movie file and the size it plays at; empty path when the page names none.
  QString MoviePath() const { return moviePath_; }
  QSize MovieSize() const { return movieSize_; }

  // body.style.<name>, as the page's script would see and set it.
  QString BodyStyle(const QString& name) const { return bodyStyle_.value(name); }
  void SetBodyStyle(const QString& name, const QString& value);

 private:
  TCppWebBrowser& browser_;
  QByteArray source_;
  QColor background_ = Qt::white;
  QString moviePath_;
  QSize movieSize_;
  QMap<QString, QString> bodyStyle_;
};

// A small stand-in for an embedded web-browser control: it shows one THtmlDocument, painting the
// page's background and playing its movie (any animation QMovie plays) over it, and draws a
// sunken frame around the page unless the body's border style is "none". It has no context
// menu and takes no input. GUI thread only.
class TCppWebBrowser : public QWidget {
  Q_OBJECT

 public:
  explicit TCppWebBrowser(QWidget* parent = nullptr);
  ~TCppWebBrowser() override;

  // The current document; none before the first navigation.
  THtmlDocument* Document() const { return document_.get(); }
  // Loading happens inside Navigate and Load, so no load is ever pending between calls.
  bool Busy() const { return false; }
  // Only "about:blank" is known: it shows an empty white page. Any other address leaves no
  // document. Either way DocumentComplete follows from the event loop.
  void Navigate(const QString& url);

  // The movie playing now, if any (for inspection).
  QMovie* Movie() const { return movie_.get(); }

 signals:
  // A document has been loaded; `sender` is the browser the document belongs to.
  void DocumentComplete(QObject* sender, const QString& url);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  friend class THtmlDocument;
  // Called by the document once it has (re)loaded: restarts the movie and repaints.
  void DocumentLoaded(const QString& url);

  std::unique_ptr<THtmlDocument> document_;
  std::unique_ptr<QMovie> movie_;
};

}  // namespace sonnetrix
