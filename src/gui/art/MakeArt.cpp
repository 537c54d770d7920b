// Authoring tool: paints the application icon and the frames of the toolbar banner. Not part of
// the application; src/gui/art/make-art regenerates the committed pictures with it.
//
//   sonnetrix-art OUTDIR   writes OUTDIR/sonnetrix-<size>.png and OUTDIR/frame-NNN.png
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double Pi = 3.14159265358979323846;

const QColor Ink(0x1b, 0x2a, 0x4a);
const QColor Deep(0x1f, 0x4e, 0x8c);
const QColor Sky(0x99, 0xcc, 0xff);
const QColor Amber(0xff, 0xb3, 0x3b);
const QColor Coral(0xff, 0x6b, 0x5a);

// The icon on a 64-unit square (packaging/icons/sonnetrix.svg is the same drawing: change both):
// a rounded tile, a waveform on the left that runs through an arrow into a note on the right.
// Scaled to any size.
void PaintIcon(QPainter& p, double size) {
  p.save();
  p.scale(size / 64.0, size / 64.0);
  p.setRenderHint(QPainter::Antialiasing);

  QLinearGradient tile(0, 0, 64, 64);
  tile.setColorAt(0, QColor(0x2f, 0x80, 0xed));
  tile.setColorAt(1, QColor(0x1b, 0x2a, 0x6b));
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 13, 13);
  // A soft highlight across the top gives the tile some depth.
  QLinearGradient gloss(0, 2, 0, 34);
  gloss.setColorAt(0, QColor(255, 255, 255, 70));
  gloss.setColorAt(1, QColor(255, 255, 255, 0));
  p.setBrush(gloss);
  p.drawRoundedRect(QRectF(2, 2, 60, 32), 13, 13);

  // Waveform: rounded bars, tallest in the middle.
  const double heights[] = {10, 22, 32, 18, 26, 12};
  p.setBrush(Qt::white);
  for (int i = 0; i < 6; ++i) {
    const double h = heights[i];
    p.drawRoundedRect(QRectF(8 + i * 4.6, 32 - h / 2, 3, h), 1.5, 1.5);
  }

  // Arrow from the waveform into the note.
  QPen arrow(Amber, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(arrow);
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(37, 32), QPointF(41, 32));
  p.drawPolyline(QPolygonF({QPointF(38.5, 28), QPointF(42, 32), QPointF(38.5, 36)}));

  // Eighth note: head, stem and flag.
  p.setPen(Qt::NoPen);
  p.setBrush(Amber);
  p.save();
  p.translate(49.5, 44.5);
  p.rotate(-22);
  p.drawEllipse(QRectF(-5.2, -3.8, 10.4, 7.6));
  p.restore();
  p.drawRect(QRectF(52.6, 17, 2.8, 27));
  QPainterPath flag;
  flag.moveTo(55.4, 17);
  flag.cubicTo(56, 23, 61.5, 24, 59.5, 32);
  flag.cubicTo(59.5, 27, 57, 25.5, 55.4, 25);
  flag.closeSubpath();
  p.drawPath(flag);
  p.restore();
}

double Ease(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// One frame of the 257 x 65 banner at time t in [0, 1) of its loop.
QImage BannerFrame(double t) {
  QImage image(257, 65, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // Background: the page's light blue, deepening to the right.
  QLinearGradient sky(0, 0, 0, 65);
  sky.setColorAt(0, QColor(0xbd, 0xdf, 0xff));
  sky.setColorAt(1, Sky);
  p.fillRect(image.rect(), sky);

  // A travelling sine across the bottom, drawn twice for a soft echo.
  for (int layer = 0; layer < 2; ++layer) {
    QPainterPath wave;
    const double phase = 2 * Pi * t * (layer ? 2 : 1);
    for (int x = 0; x <= 257; x += 2) {
      const double y =
          53 + (layer ? 3.0 : 4.5) * std::sin(x / 257.0 * 4 * Pi * (layer ? 1.5 : 1) - phase);
      if (x == 0)
        wave.moveTo(x, y);
      else
        wave.lineTo(x, y);
    }
    wave.lineTo(257, 65);
    wave.lineTo(0, 65);
    wave.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(layer ? QColor(255, 255, 255, 90) : QColor(0x1f, 0x4e, 0x8c, 60));
    p.drawPath(wave);
  }

  // The icon, with a gentle beat.
  const double beat = 1 + 0.05 * std::pow(std::max(0.0, std::sin(2 * Pi * t * 4)), 6);
  p.save();
  p.translate(29, 28);
  p.scale(beat, beat);
  p.translate(-22, -22);
  PaintIcon(p, 44);
  p.restore();

  // Product name.
  QFont name("DejaVu Sans");
  name.setBold(true);
  name.setPixelSize(15);
  p.setFont(name);
  p.setPen(Ink);
  p.drawText(QPointF(58, 22), "Korvane Sonnetrix");

  // Three taglines, each sliding in from the right and fading out in its third of the loop.
  const char* lines[] = {"WAV \u2192 MP3 \u00b7 WMA \u00b7 OGG", "Drop files in, press Convert",
                         "A whole batch in one click"};
  const int n = 3;
  const int current = std::min(n - 1, int(t * n));
  const double local = t * n - current;  // 0..1 within this line's slot
  const double in = Ease(local / 0.25);
  const double out = 1 - Ease((local - 0.8) / 0.2);
  QFont tag("DejaVu Sans");
  tag.setPixelSize(11);
  tag.setBold(current == 0);
  p.setFont(tag);
  QColor tagColor = current == 0 ? Deep : Ink;
  tagColor.setAlphaF(std::min(in, out));
  p.setPen(tagColor);
  p.save();
  p.setClipRect(QRectF(0, 0, 222, 65));  // never under the equaliser
  p.drawText(QPointF(58 + 40 * (1 - in), 40), QString::fromUtf8(lines[current]));
  p.restore();

  // Equaliser bars at the right end, each at its own rate.
  for (int i = 0; i < 4; ++i) {
    const double level = 0.35 + 0.65 * std::abs(std::sin(2 * Pi * t * (2 + (i % 3)) + i * 1.3));
    const double h = 6 + 22 * level;
    QLinearGradient bar(0, 44 - h, 0, 44);
    bar.setColorAt(0, Coral);
    bar.setColorAt(1, Amber);
    p.setPen(Qt::NoPen);
    p.setBrush(bar);
    p.drawRoundedRect(QRectF(227 + i * 6.5, 44 - h, 4.5, h), 2, 2);
  }

  // A hairline frame keeps the banner apart from the toolbar.
  p.setPen(QColor(0x1f, 0x4e, 0x8c, 80));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(0.5, 0.5, 256, 64));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: sonnetrix-art OUTDIR\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    PaintIcon(p, size);
    p.end();
    icon.save(out.filePath(QString("sonnetrix-%1.png").arg(size)));
  }
  const int frames = 60;
  for (int i = 0; i < frames; ++i) {
    BannerFrame(double(i) / frames)
        .save(out.filePath(QString("frame-%1.png").arg(i, 3, 10, QChar('0'))));
  }
  return 0;
}
