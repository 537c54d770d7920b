// The About dialog: encoder versions fixed at creation, the layout, and the home-page links.
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QtTest>

#include <fstream>
#include <iterator>

#include "GuiTestSupport.h"
#include "gui/dialogs/About.h"
#include "platform/Library.h"

using namespace sonnetrix;
using namespace sonnetrix::test;

namespace {

// Stands in for the version-stamp reader: a file holding "STAMP a b c d" is stamped a.b.c.d.
// Counts its calls and remembers the paths it was asked about.
struct FakeStampReader {
  // The test compares this with 1 after showing and closing the dialog, which proves that the
  // stamp was not read again later.
  int calls = 0;
  std::vector<std::string> paths;
  // The returned function holds a pointer to this object, so the FakeStampReader must live for as
  // long as the reader may be called.
  VersionStampReader Reader() {
    return [this](const std::string& path) -> std::optional<ProductVersion> {
      ++calls;
      paths.push_back(path);
      std::ifstream in(path);
      std::string word;
      ProductVersion v{};
      // Extraction stops at the first failure. A missing file fails on the word, "not stamped"
      // fails on the first number, and both come back as no version.
      if (!(in >> word >> v[0] >> v[1] >> v[2] >> v[3]) || word != "STAMP") return std::nullopt;
      return v;
    };
  }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can already read the file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Receives what the desktop's URL handler would have opened.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

}  // namespace

// QtTest runs init and cleanup around each test and each data row, so recorded messages never
// carry over from one row to the next.
class AboutTest : public QObject {
  Q_OBJECT

 private slots:
  // The recorder is emptied before it is installed, so a message counted by a test was raised
  // after this point.
  void init() {
    messages.Clear();
    installed = std::make_unique<ScopedMessageService>(messages);
  }
  void cleanup() { installed.reset(); }

  // The label texts keep their fixed prefix, trailing space included, when no version is known.
  // The version is only appended to it.
  void encoderVersionsAreReadOnceAtCreation_data() {
    QTest::addColumn<QString>("mp3Library");  // a variant of the fake library, or "" for none
    QTest::addColumn<QString>("wmaFile");     // what stands at wmaudsdk.so, or "" for nothing
    QTest::addColumn<QString>("label7");
    QTest::addColumn<QString>("label8");
    QTest::addColumn<int>("messageCount");
    // The stamp 10 0 0 3646 becomes "10.0.0. 3646": dots between the numbers, and a space before
    // the last one.
    QTest::newRow("both present") << "recorder"
                                  << "STAMP 10 0 0 3646"
                                  << "lame-enc 3.97"
                                  << "Windows Media Audio SDK 10.0.0. 3646" << 0;
    // A missing MP3 library costs one message, while the WMA text is still filled in, so one
    // failure does not stop the other lookup.
    QTest::newRow("no MP3 library") << ""
                                    << "STAMP 9 0 0 3250"
                                    << "lame-enc "
                                    << "Windows Media Audio SDK 9.0.0. 3250" << 1;
    // Here the library file exists but lacks an entry point. That counts like an absent library:
    // one message and no version.
    QTest::newRow("MP3 library without beVersion") << "missing-beVersion"
                                                   << ""
                                                   << "lame-enc "
                                                   << "Windows Media Audio SDK " << 1;
    // A WMA file without a stamp is silent, unlike an incomplete MP3 library: the text stays bare
    // and no message is raised.
    QTest::newRow("WMA library without a stamp") << "recorder"
                                                 << "not stamped"
                                                 << "lame-enc 3.97"
                                                 << "Windows Media Audio SDK " << 0;
  }
  void encoderVersionsAreReadOnceAtCreation() {
    QFETCH(QString, mp3Library);
    QFETCH(QString, wmaFile);
    QFETCH(QString, label7);
    QFETCH(QString, label8);
    QFETCH(int, messageCount);
    test::TempDir dir;
    const std::string appDir = IncludeTrailingPathDelimiter(dir.path().string());
    // An empty name leaves the application folder without lame_enc.so, which is the
    // missing-library case.
    if (!mp3Library.isEmpty()) {
      std::filesystem::copy_file(
          std::string(SONNETRIX_FAKES_DIR "/") + mp3Library.toStdString() + "/lame_enc.so",
          appDir + "lame_enc.so");
    }
    // The same path is used to write the file and to check what the stamp reader was asked for.
    const std::string wmaPath = appDir + LibraryFileName("wmaudsdk");
    if (!wmaFile.isEmpty()) WriteText(wmaPath, wmaFile.toStdString());

    FakeStampReader stamps;
    // Both libraries must be in place before this line, because the constructor reads the versions
    // and raises the messages.
    TAboutForm about(nullptr, appDir, stamps.Reader());
    // The messages came at creation, one for a missing or incomplete library.
    QCOMPARE(int(messages.Entries().size()), messageCount);
    // With no messages the loop body does not run, so the caption is checked just for the rows
    // that expect one.
    for (const auto& m : messages.Entries()) QCOMPARE(m.caption, std::string("Lame Encoder"));
    QCOMPARE(about.Label7->text(), label7);
    QCOMPARE(about.Label8->text(), label8);
    // Comparing the whole list shows that there was exactly one question and that it was for this
    // path, even in the row where no such file exists.
    QCOMPARE(stamps.paths, std::vector<std::string>{wmaPath});
    QCOMPARE(about.Label10->text(), QString("lib vorbis 1.1.2"));

    // Files changed after start-up change nothing: the texts were fixed at creation.
    WriteText(wmaPath, "STAMP 11 1 2 3");
    // Removing a file that does not exist returns false without throwing, so this also works for
    // the row without an MP3 library.
    std::filesystem::remove(appDir + "lame_enc.so");
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // Showing and then closing the dialog covers both moments at which a late re-read could
    // happen. A re-read would turn the WMA text into "11.1.2. 3".
    about.accept();
    QCOMPARE(about.Label7->text(), label7);
    QCOMPARE(about.Label8->text(), label8);
    QCOMPARE(stamps.calls, 1);
    QCOMPARE(int(messages.Entries().size()), messageCount);
  }

  void fileVersionTextFormatsTheProductVersion_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("text");
    QTest::newRow("10.0.0.3646") << "STAMP 10 0 0 3646"
                                 << "10.0.0. 3646";
    QTest::newRow("largest numbers") << "STAMP 65535 65535 65535 65535"
                                     << "65535.65535.65535. 65535";
    // A stamp of zeros is still a version and prints as "0.0.0. 0". Only a file without a stamp
    // gives the empty text.
    QTest::newRow("zeros") << "STAMP 0 0 0 0"
                           << "0.0.0. 0";
    QTest::newRow("no stamp") << "MZ"
                              << "";
  }
  void fileVersionTextFormatsTheProductVersion() {
    QFETCH(QString, content);
    QFETCH(QString, text);
    test::TempDir dir;
    WriteText(dir / "lib.so", content.toStdString());
    FakeStampReader stamps;
    QCOMPARE(QString::fromStdString(FileVersionText(dir / "lib.so", stamps.Reader())), text);
    // The fake reader cannot open this path and returns no version, which must become an empty
    // string and not an error.
    QCOMPARE(FileVersionText(dir / "missing.so", stamps.Reader()), std::string());
    // The default reader looks at the file only: a folder or a missing file has no version.
    QCOMPARE(FileVersionText(dir.path().string()), std::string());
    QCOMPARE(FileVersionText(dir / "missing.so"), std::string());
  }

  void dialogHasEveryControlInPlaceAndTheTextsFit() {
    // The temporary FakeStampReader dies at the end of this statement. That is enough, because the
    // dialog calls the reader during construction only.
    TAboutForm about(nullptr, SONNETRIX_FAKES_DIR "/recorder/", FakeStampReader().Reader());
    QCOMPARE(about.objectName(), QString("AboutForm"));
    QCOMPARE(about.windowTitle(), QString("About"));
    QCOMPARE(about.size(), QSize(328, 235));
    // Equal minimum and maximum sizes pin the window to the size checked above.
    QCOMPARE(about.minimumSize(), about.maximumSize());  // not resizable
    QVERIFY(!(about.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(about.windowFlags() & Qt::WindowMinimizeButtonHint));

    struct Expected {
      QWidget* widget;
      QPoint at;
      QString text;
    };
    // Label8 ends after its prefix because the fake reader finds no stamp at the WMA path, while
    // the recorder library supplies the 3.97 of Label7.
    const Expected controls[] = {
        {about.Label1, {24, 32}, "Korvane Sonnetrix"},
        {about.Label2, {24, 56}, "Version: 2.3"},
        {about.Label3, {24, 80}, "Home Page: "},
        {about.Label4, {88, 80}, QUrl(HomePageAddress).host()},
        {about.Label6, {24, 104}, "MP3 Encoder:"},
        {about.Label7, {104, 104}, "lame-enc 3.97"},
        {about.Label5, {24, 128}, "WMA Encoder:"},
        {about.Label8, {104, 128}, "Windows Media Audio SDK "},
        {about.Label9, {24, 152}, "OGG Encoder:"},
        {about.Label10, {104, 152}, "lib vorbis 1.1.2"},
    };
    // The frame covers x 16 to 312 and y 16 to 176, since a QRect of width 297 starting at 16 ends
    // at 16 + 297 - 1.
    const QRect bevel(16, 16, 297, 161);
    // The picture covers x 224 to 287 and y 56 to 119. Label7 at y 104 shares those rows, so its
    // text must end before x 224; Label8 at y 128 passes below it.
    const QRect image(224, 56, 64, 64);
    for (const Expected& c : controls) {
      auto* label = qobject_cast<QLabel*>(c.widget);
      QCOMPARE(label->pos(), c.at);
      QCOMPARE(label->text(), c.text);
      // Each text is whole and stays inside the frame, clear of the picture.
      QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(c.text));
      QVERIFY2(bevel.contains(label->geometry()), qPrintable(c.text));
      QVERIFY2(!label->geometry().intersects(image), qPrintable(c.text));
    }
    // Captions of the left column end before the value column starts.
    for (QLabel* l : {about.Label6, about.Label5, about.Label9})
      QVERIFY(l->geometry().right() < about.Label7->x());
    // The home-page link starts at x 88 and not at 104 like the other values, so its caption needs
    // its own check.
    QVERIFY(about.Label3->geometry().right() < about.Label4->x());

    QCOMPARE(about.Label1->palette().color(QPalette::WindowText), QColor(0x80, 0, 0));
    QVERIFY(about.Label1->font().pointSizeF() > about.Label2->font().pointSizeF());
    QCOMPARE(about.Label4->palette().color(QPalette::WindowText), QColor(0, 0, 0xff));
    QVERIFY(about.Label4->font().underline());
    QCOMPARE(about.Label4->cursor().shape(), Qt::PointingHandCursor);

    QCOMPARE(about.Image1->geometry(), image);
    // The size is compared in device-independent pixels, so the check also holds on a screen with
    // a scale factor.
    QCOMPARE(about.Image1->pixmap().deviceIndependentSize().toSize(), QSize(64, 64));
    QCOMPARE(about.Bevel2->geometry(), bevel);
    QCOMPARE(about.Bevel1->geometry(), QRect(8, 192, 313, 2));
    QCOMPARE(about.ButtonOk->geometry(), QRect(128, 200, 75, 25));
    QCOMPARE(about.ButtonOk->text(), QString("OK"));

    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // A real click tests that the button is connected: the dialog must close itself and report
    // Accepted.
    QTest::mouseClick(about.ButtonOk, Qt::LeftButton);
    QVERIFY(!about.isVisible());
    QCOMPARE(about.result(), int(QDialog::Accepted));
  }

  void updateAndTheLinkEachOpenTheHomePageOnce() {
    QCOMPARE(QUrl(HomePageAddress).host(), QString("sonnetrix.example.com"));
    const QString scheme = QUrl(HomePageAddress).scheme();
    UrlRecorder opened;
    // From here Qt passes URLs of this scheme to the recorder's open slot, found by name, so no
    // browser is started. This must come before the first click.
    QDesktopServices::setUrlHandler(scheme, &opened, "open");
    {
      // The forms live in their own scope and are gone before the handler is removed.
      Forms forms;
      QVERIFY(!QApplication::windowIcon().isNull());
      forms.MainForm->show();
      QVERIFY(QTest::qWaitForWindowExposed(forms.MainForm));
      QTest::mouseClick(forms.MainForm->SpeedButtonUpdate, Qt::LeftButton);
      QCOMPARE(opened.urls, QList<QUrl>{QUrl(HomePageAddress)});
      QVERIFY(!forms.AboutForm->isVisible());  // Update does nothing else

      forms.AboutForm->show();
      QVERIFY(QTest::qWaitForWindowExposed(forms.AboutForm));
      // The link reacts to a click on its text only.
      QTest::mouseClick(forms.AboutForm->Label2, Qt::LeftButton);
      // The count is still the one from Update, so the click on the version text opened nothing.
      QCOMPARE(opened.urls.size(), 1);
      QTest::mouseClick(forms.AboutForm->Label4, Qt::LeftButton);
      QCOMPARE(opened.urls, QList<QUrl>({QUrl(HomePageAddress), QUrl(HomePageAddress)}));
      forms.AboutForm->accept();
    }
    // The handler refers to the local recorder, so it is taken out before that object is
    // destroyed.
    QDesktopServices::unsetUrlHandler(scheme);
  }

 private:
  // Declared before the installed service and therefore destroyed after it, so the service never
  // refers to a dead recorder.
  RecordingMessages messages;
  std::unique_ptr<ScopedMessageService> installed;
};

QTEST_MAIN(AboutTest)
#include "AboutTest.moc"
