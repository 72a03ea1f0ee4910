/*
 * Renders icons and flags from SVG resources through one shared helper. An icon name is checked
 * against a small character set before its file is looked up, rendered keeping its aspect, then
 * tinted through its shape. Flags are stretched into their box and kept in a hash that is never
 * destroyed, keyed by code, size and ratio. Placeholders are cached too, and g_flagRenders counts
 * only the real SVG renders.
 */
#include "app/ui/icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include "app/ui/theme.h"

namespace app {
namespace {

QString iconResource(const QString& name) { return QStringLiteral(":/icons/") + name + QStringLiteral(".svg"); }

bool isIconName(const QString& name) {
  // Only 1 to 64 lowercase ASCII letters, digits and hyphens are allowed, so a name maps to one
  // file directly under :/icons/.
  if (name.isEmpty() || name.size() > 64) return false;
  for (QChar c : name) {
    if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-')) return false;
  }
  return true;
}

QPixmap render(const QString& resource, QSize sizePx, qreal dpr, Qt::AspectRatioMode mode) {
  QSvgRenderer renderer(resource);
  // A missing or unparsable resource gives a null pixmap, which the callers check.
  if (!renderer.isValid()) return {};
  // The image is sized in device pixels, so 18×18 at ratio 2 gives 36×36.
  QImage image(sizePx * dpr, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.setAspectRatioMode(mode);
    renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(image.size())));
  }
  // With the ratio set, the pixmap draws at its logical size.
  image.setDevicePixelRatio(dpr);
  return QPixmap::fromImage(std::move(image));
}

int g_flagRenders = 0;

}  // namespace

bool hasIcon(const QString& name) { return isIconName(name) && QFile::exists(iconResource(name)); }

QPixmap iconPixmap(const QString& name, const QColor& colour, int sizePx, qreal dpr) {
  if (!hasIcon(name) || sizePx <= 0) return {};
  QPixmap pixmap = render(iconResource(name), QSize(sizePx, sizePx), dpr, Qt::KeepAspectRatio);
  if (pixmap.isNull()) return {};
  // The icons are drawn in "currentColor": paint the colour through their shape.
  QPainter p(&pixmap);
  // SourceIn keeps the rendered alpha and replaces every colour with `colour`.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // The painter works in logical coordinates on a pixmap that has a ratio, so the device size is
  // divided by it.
  p.fillRect(QRectF(QPointF(0, 0), QSizeF(pixmap.size()) / dpr), colour);
  return pixmap;
}

bool isFlagCode(const QString& code) {
  if (code.size() != 2) return false;
  for (QChar c : code) {
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
  }
  return true;
}

QPixmap flagPixmap(const QString& code, QSize sizePx, qreal dpr) {
  if (sizePx.isEmpty()) return {};
  // Never destroyed: pixmaps must not outlive the application object.
  static auto& cache = *new QHash<QString, QPixmap>;
  // Case is folded, so "DE" and "de" share one entry, and every invalid code shares the empty
  // prefix: one placeholder per size.
  const QString lower = isFlagCode(code) ? code.toLower() : QString();
  const QString key = lower + QLatin1Char('/') + QString::number(sizePx.width()) + QLatin1Char('x') +
                      QString::number(sizePx.height()) + QLatin1Char('@') + QString::number(dpr);
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

  QPixmap pixmap;
  const QString resource = QStringLiteral(":/flags/") + lower + QStringLiteral(".svg");
  if (!lower.isEmpty() && QFile::exists(resource)) {
    ++g_flagRenders;
    pixmap = render(resource, sizePx, dpr, Qt::IgnoreAspectRatio);
  }
  // The placeholder is used when there is no file or the render failed, and it is filled at the
  // device size.
  if (pixmap.isNull()) {
    QImage box(sizePx * dpr, QImage::Format_ARGB32_Premultiplied);
    box.fill(theme::kFlagPlaceholder);
    box.setDevicePixelRatio(dpr);
    pixmap = QPixmap::fromImage(std::move(box));
  }
  // Placeholders are stored as well, so an unknown code never checks the file again.
  cache.insert(key, pixmap);
  return pixmap;
}

int flagRenderCount() { return g_flagRenders; }

}  // namespace app
