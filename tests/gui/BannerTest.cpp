// The toolbar banner: the Ad switch, the movie file's life, the page it loads, and right-clicks.
#include <QDialog>
#include <QMovie>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "GuiTestSupport.h"
#include "gui/CppWebBrowser.h"
#include "gui/MainForm.h"
#include "platform/Paths.h"

using namespace sonnetrix;
using namespace sonnetrix::test;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing resource gives an empty array. Tests that compare against it need a size check first,
// or two empty values would match.
QByteArray ResourceBytes(const char* name) {
  QFile file(QString(":/") + name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Counts the right-button presses that reach a widget.
class PressCounter : public QObject {
 public:
  explicit PressCounter(QWidget* w) { w->installEventFilter(this); }
  int presses = 0;
  // Returning false lets the event go on to the widget, so counting does not change what is being
  // tested.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(e)->button() == Qt::RightButton)
      ++presses;
    return false;
  }
};

}  // namespace

class BannerTest : public QObject {
  Q_OBJECT

  // A private runtime folder for the movie file and an application folder for the settings.
  const QByteArray processRuntime = qgetenv("XDG_RUNTIME_DIR");  // restored after each test
  std::unique_ptr<QTemporaryDir> runtime;
  std::unique_ptr<test::TempDir> app;
  RecordingMessages messages;
  std::unique_ptr<ScopedMessageService> installed;

  std::string AppDir() const { return IncludeTrailingPathDelimiter(app->path().string()); }
  // The path is built from the encoded folder name, so it can be compared byte for byte with
  // AdMoviePath.
  std::string MoviePath() const {
    return QFile::encodeName(runtime->path()).toStdString() + "/_SonnetrixAd.swf";
  }
  // The folder gets owner-only permissions, as the XDG rules ask of a runtime folder. Call it
  // before Start, which is when the movie is written.
  void UseRuntimeFolder(const QString& path) {
    QVERIFY(QDir().mkpath(path));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
  }
  // Settings must be written before Start, because the form acts on the Ad switch as it comes up.
  void WriteIni(const std::string& text) { WriteText(AppDir() + "Sonnetrix.ini", text); }
  // The main window as start-up makes it, shown.
  std::unique_ptr<TMainForm> Start() {
    // Returns null if the window does not appear in time, so callers check the result before using
    // it.
    auto form = std::make_unique<TMainForm>(nullptr, AppDir());
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) return nullptr;
    return form;
  }

 private slots:
  void init() {
    runtime = std::make_unique<QTemporaryDir>();
    app = std::make_unique<test::TempDir>();
    UseRuntimeFolder(runtime->path());
    messages.Clear();
    installed = std::make_unique<ScopedMessageService>(messages);
  }
  // The message service goes first, then the folders, and last the environment variable, so the
  // next test does not inherit a path to a deleted folder.
  void cleanup() {
    installed.reset();
    app.reset();
    runtime.reset();
    qputenv("XDG_RUNTIME_DIR", processRuntime);
  }

  void anyAdButZeroPlaysTheBanner_data() {
    QTest::addColumn<QString>("ini");  // "-" for no settings file at all
    QTest::newRow("no settings file") << "-";
    // The zeros here belong to another key and to another section, so neither may switch the
    // banner off.
    QTest::newRow("no Ad key") << "[General]\r\nOther=0\r\n[MP3]\r\nAd=0\r\n";
    QTest::newRow("empty") << "[General]\r\nAd=\r\n";
    QTest::newRow("1") << "[General]\r\nAd=1\r\n";
    // A value of 00 still plays the banner although it is zero as a number, so the switch cannot
    // be a numeric comparison.
    QTest::newRow("00") << "[general]\r\nad=00\r\n";
    QTest::newRow("no") << "[General]\r\nAd=no\r\n";
  }
  void anyAdButZeroPlaysTheBanner() {
    QFETCH(QString, ini);
    if (ini != "-") WriteIni(ini.toStdString());
    auto form = Start();
    QVERIFY(form);
    TCppWebBrowser* banner = form->CppWebBrowser1;
    QVERIFY(banner->isVisible());
    QCOMPARE(banner->geometry(), QRect(376, 0, 257, 65));
    // The position is the same in the window as in the parent, so the parent itself sits at the
    // window's origin.
    QCOMPARE(banner->mapTo(form.get(), QPoint(0, 0)), QPoint(376, 0));

    // The movie went out unchanged to the private folder.
    QCOMPARE(form->AdMoviePath, MoviePath());
    const QByteArray movie = ResourceBytes("ADFlash");
    // Guards the next comparison, which would also pass if both the resource and the written file
    // were empty.
    QVERIFY(movie.size() > 1000);
    QCOMPARE(ReadAll(MoviePath()), movie.toStdString());
    // The permission bits must be exactly 0600: group and others get no access to the movie.
    QCOMPARE(fs::status(MoviePath()).permissions() & fs::perms::all,
             fs::perms::owner_read | fs::perms::owner_write);

    // The page was loaded with the placeholder replaced everywhere, and CR LF line ends.
    THtmlDocument* page = banner->Document();
    QVERIFY(page);
    const QByteArray source = page->Source();
    QVERIFY(!source.contains("iniflash.swf"));
    QCOMPARE(source.count(QByteArray::fromStdString(MoviePath())), 2);  // param and embed
    // Equal counts mean that each LF has a CR before it; a single bare LF would make the second
    // count larger.
    QCOMPARE(source.count("\r\n"), source.count('\n'));
    QVERIFY(source.endsWith("</html>\r\n"));
    // The document reports the path as it parsed it from the page, so this checks the way back
    // from source to file name.
    QCOMPARE(page->MoviePath(), QFile::decodeName(QByteArray::fromStdString(MoviePath())));
    QCOMPARE(page->MovieSize(), QSize(257, 65));
    QCOMPARE(page->BackgroundColor(), QColor("#99CCFF"));
    QCOMPARE(page->BodyStyle("overflow"), QString("hidden"));

    // The movie plays: it animates and its pictures reach the screen.
    QVERIFY(banner->Movie());
    QCOMPARE(banner->Movie()->state(), QMovie::Running);
    QVERIFY(banner->Movie()->frameCount() > 10);
    // The frame number is noted first, and the wait below passes once it changes, which proves
    // that the animation advances.
    const int first = banner->Movie()->currentFrameNumber();
    QTRY_VERIFY(banner->Movie()->currentFrameNumber() != first);
    // Document-complete took the page's frame off.
    QTRY_COMPARE(page->BodyStyle("border"), QString("none"));
    // No events are handled between the grab and the read of the current image, so both show the
    // same movie frame.
    const QImage shot = banner->grab().toImage();
    const QImage frame = banner->Movie()->currentImage();
    QCOMPARE(shot.pixelColor(0, 0).rgb(), frame.pixelColor(0, 0).rgb());  // no frame drawn
    QCOMPARE(messages.Entries().size(), std::size_t{0});

    // Destroying the form must delete the movie file, so its life ends with the window.
    form.reset();
    QVERIFY(!fs::exists(MoviePath()));
  }

  void adZeroHidesTheBannerAndWritesNothing() {
    WriteIni("[General]\r\nAd=0\r\n");
    auto form = Start();
    QVERIFY(form);
    QVERIFY(!form->CppWebBrowser1->isVisible());
    // The banner normally ends at x 376 + 257 = 633. Switched off, it is also moved 100 pixels
    // beyond that edge.
    QCOMPARE(form->CppWebBrowser1->x(), 633 + 100);
    QVERIFY(form->AdMoviePath.empty());
    QVERIFY(!form->CppWebBrowser1->Document());
    QVERIFY(QDir(runtime->path()).entryList(QDir::Files).filter("_Sonnetrix").isEmpty());
    QCOMPARE(messages.Entries().size(), std::size_t{0});
  }

  // Runs twice on the same path, first with an old file there and then with a symbolic link to a
  // file in another folder.
  void staleFileIsOverwrittenAndALinkReplacedNeverFollowed() {
    test::TempDir elsewhere;
    const std::string target = elsewhere / "precious.txt";
    WriteText(target, "precious");
    for (bool link : {false, true}) {
      if (link)
        fs::create_symlink(target, MoviePath());
      else
        WriteText(MoviePath(), "stale movie");
      auto form = Start();
      QVERIFY(form);
      // A regular file here means that the link was replaced. Writing through it would have left
      // the link and changed the target.
      QVERIFY(!fs::is_symlink(MoviePath()));
      QCOMPARE(ReadAll(MoviePath()), ResourceBytes("ADFlash").toStdString());
      QCOMPARE(ReadAll(target), std::string("precious"));
      form.reset();
      // symlink_status does not follow links, so even a dangling link would count as existing and
      // fail the check.
      QVERIFY(!fs::exists(fs::symlink_status(MoviePath())));
      // Checked again after the form is gone, because deleting the movie must not reach the link's
      // target either.
      QCOMPARE(ReadAll(target), std::string("precious"));
    }
    // Only the movie was ever there: no temporary sibling is left behind.
    QCOMPARE(QDir(runtime->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList());
  }

  void pathCharactersCannotEndThePageAttribute() {
    // The name holds both kinds of quote, an ampersand and angle brackets, the characters that
    // have a meaning inside HTML markup.
    const QString folder = runtime->path() + "/it's \"quoted\" & <odd>";
    UseRuntimeFolder(folder);
    auto form = Start();
    QVERIFY(form);
    const std::string path = QFile::encodeName(folder).toStdString() + "/_SonnetrixAd.swf";
    QCOMPARE(form->AdMoviePath, path);
    THtmlDocument* page = form->CppWebBrowser1->Document();
    QVERIFY(page);
    // A raw double quote would end the attribute early, so it must appear only in the escaped form
    // that the next check looks for.
    QVERIFY(!page->Source().contains("\"quoted\""));
    QVERIFY(page->Source().contains("&quot;quoted&quot; &amp; &lt;odd&gt;"));
    // Parsing must undo the escaping, or the movie would be looked up under a name that does not
    // exist.
    QCOMPARE(page->MoviePath(), QFile::decodeName(QByteArray::fromStdString(path)));
    QCOMPARE(page->MovieSize(), QSize(257, 65));
    QVERIFY(form->CppWebBrowser1->Movie());
    QVERIFY(form->CppWebBrowser1->Movie()->isValid());
    form.reset();
    QVERIFY(!fs::exists(path));
  }

  void anUnwritableMovieFileIsReportedAndTheBannerStaysBlank_data() {
    QTest::addColumn<bool>("folderAtPath");  // else a file-size limit stops the write
    QTest::newRow("a folder stands at the path") << true;
    QTest::newRow("the file cannot grow") << false;
  }
  void anUnwritableMovieFileIsReportedAndTheBannerStaysBlank() {
    QFETCH(bool, folderAtPath);
    if (folderAtPath) {
      fs::create_directory(MoviePath());
      // The file inside makes the folder non-empty, so removing it would destroy data. The last
      // check of the test reads it back.
      WriteText(MoviePath() + "/keep", "x");
    }
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the form can report.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    if (!folderAtPath) {
      rlimit small = saved;
      // Only the soft limit is lowered, so the process may raise it again afterwards. The write
      // stops after 1024 bytes.
      small.rlim_cur = 1024;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    auto form = Start();
    // The limit and the signal handler apply to the whole process. They are restored before the
    // first check that could leave the test early.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    QVERIFY(form);

    using Kind = RecordingMessages::Kind;
    const auto entries = messages.Entries();
    QCOMPARE(entries.size(), std::size_t{1});
    QCOMPARE(entries[0].kind, Kind::Exception);
    QCOMPARE(entries[0].text, "Cannot create file " + MoviePath());
    // Blank: nothing navigated, nothing playing.
    QVERIFY(form->CppWebBrowser1->isVisible());
    QVERIFY(!form->CppWebBrowser1->Document());
    QVERIFY(!form->CppWebBrowser1->Movie());
    // What stood there is untouched and nothing else was left.
    QCOMPARE(fs::is_directory(MoviePath()), folderAtPath);
    QCOMPARE(QDir(runtime->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(),
             folderAtPath ? 1 : 0);
    form.reset();
    if (folderAtPath) QCOMPARE(ReadAll(MoviePath() + "/keep"), std::string("x"));
  }

  // The banner covers x 376 to 632 and y 0 to 64. A right press is swallowed when x is above 376
  // and y above 0, so (376, 30) passes through and (377, 30) does not.
  void rightPressesStrictlyInsideTheBannerAreSwallowed_data() {
    QTest::addColumn<bool>("bannerOn");
    QTest::addColumn<QPoint>("at");  // main window client coordinates
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("swallowed");
    QTest::newRow("left edge") << true << QPoint(376, 30) << Qt::RightButton << false;
    QTest::newRow("top edge") << true << QPoint(500, 0) << Qt::RightButton << false;
    QTest::newRow("one inside the left edge") << true << QPoint(377, 30) << Qt::RightButton << true;
    QTest::newRow("one inside the top edge") << true << QPoint(500, 1) << Qt::RightButton << true;
    // The far corner is still inside, as 376 + 257 - 1 = 632 and 65 - 1 = 64. Only the left and
    // top edges are left out.
    QTest::newRow("bottom right pixel") << true << QPoint(632, 64) << Qt::RightButton << true;
    QTest::newRow("left of the banner") << true << QPoint(375, 30) << Qt::RightButton << false;
    QTest::newRow("below the banner") << true << QPoint(500, 65) << Qt::RightButton << false;
    QTest::newRow("left button inside") << true << QPoint(500, 30) << Qt::LeftButton << false;
    // With the banner off, points that would be swallowed otherwise must reach whatever widget is
    // there.
    QTest::newRow("banner off") << false << QPoint(500, 30) << Qt::RightButton << false;
    QTest::newRow("banner off, one inside") << false << QPoint(377, 1) << Qt::RightButton << false;
  }
  void rightPressesStrictlyInsideTheBannerAreSwallowed() {
    QFETCH(bool, bannerOn);
    QFETCH(QPoint, at);
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, swallowed);
    WriteIni(bannerOn ? "[General]\r\nAd=1\r\n" : "[General]\r\nAd=0\r\n");
    auto form = Start();
    QVERIFY(form);
    // Finds the widget that would receive the press. With the banner off this is a different one,
    // and a null result means the point hits no child.
    QWidget* target = form->childAt(at);
    QVERIFY(target);
    PressCounter counter(target);
    int anyPress = 0;
    struct AnyPress : QObject {
      int& n;
      explicit AnyPress(int& n) : n(n) {}
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) ++n;
        return false;
      }
    } any(anyPress);
    // Both filters sit on the same widget and both return false, so each of them sees the press.
    target->installEventFilter(&any);
    // Through the window system, as a real press arrives.
    QTest::mousePress(form->windowHandle(), button, {}, at);
    QTest::mouseRelease(form->windowHandle(), button, {}, at);
    QCOMPARE(anyPress, swallowed ? 0 : 1);
    // The counter ignores left presses, so its value says something only in the rows that use the
    // right button.
    if (button == Qt::RightButton) QCOMPARE(counter.presses, swallowed ? 0 : 1);
  }

  // The swallowing must depend on which window gets the press, not on screen position alone: a
  // dialog on top still needs its right clicks.
  void aDialogOverTheBannerKeepsItsRightPresses() {
    auto form = Start();
    QVERIFY(form);
    QDialog dialog(form.get());
    dialog.resize(200, 100);
    dialog.move(form->mapToGlobal(QPoint(400, 5)));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The point lies inside the banner and, by the dialog's position and size, inside the dialog
    // too. With the dialog at (400, 5) it falls near (100, 25) there.
    const QPoint global = form->mapToGlobal(QPoint(500, 30));
    const QPoint local = dialog.mapFromGlobal(global);
    QVERIFY(dialog.rect().contains(local));
    PressCounter counter(&dialog);
    QTest::mousePress(dialog.windowHandle(), Qt::RightButton, {}, local);
    QTest::mouseRelease(dialog.windowHandle(), Qt::RightButton, {}, local);
    QCOMPARE(counter.presses, 1);
  }
};

QTEST_MAIN(BannerTest)
#include "BannerTest.moc"
