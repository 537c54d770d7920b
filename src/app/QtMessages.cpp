/*
 * Shows messages in modal Qt boxes: Show opens the box directly on the application's thread, or
 * from another thread passes it there and waits until the user closes it.
 */
#include "app/QtMessages.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace sonnetrix {

namespace {

void Show(const std::string& text, const std::string& caption, QMessageBox::Icon icon) {
  auto show = [&] {
    // No owner window: the box is application-modal and centred on the screen.
    QMessageBox box(icon, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
  };
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    show();
  } else {
    // Blocking keeps `text` and `caption`, captured by reference, valid while the box is open. On
    // the application's own thread this connection would deadlock, hence the test above.
    QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
  }
}

}  // namespace

void QtMessages::ShowMessage(const std::string& text) {
  Show(text, ApplicationTitle(), QMessageBox::NoIcon);
}

void QtMessages::MessageBox(const std::string& text, const std::string& caption) {
  Show(text, caption, QMessageBox::NoIcon);
}

void QtMessages::ShowException(const std::string& text) {
  Show(text, ApplicationTitle(), QMessageBox::Critical);
}

}  // namespace sonnetrix
