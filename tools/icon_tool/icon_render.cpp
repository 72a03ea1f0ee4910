/*
 * Builds one multi-image Windows icon from an SVG. For each size, draw paints the SVG and
 * recolours it, and encode runs Qt's ICO writer on that single image. It then checks the file the
 * writer gives and cuts out the 12 leading bytes of its directory entry and the image data.
 * renderIco checks its input first, then writes a new header and one entry per image, each with a
 * fresh data offset, and the images after them in the same order.
 */
#include "icon_render.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

namespace icon_tool {

namespace {

// An ICO file starts with a 6-byte header (reserved, type, count), followed by one 16-byte entry
// per image.
constexpr int kDirectorySize = 6;
constexpr int kEntrySize = 16;

// Little-endian reads at a byte offset; they do no bounds check, so the caller checks the length
// first.
quint16 word(const QByteArray& bytes, int at) { return qFromLittleEndian<quint16>(bytes.constData() + at); }
quint32 dword(const QByteArray& bytes, int at) { return qFromLittleEndian<quint32>(bytes.constData() + at); }
void putWord(QByteArray& bytes, quint16 value) {
  char raw[2];
  qToLittleEndian(value, raw);
  bytes.append(raw, 2);
}
void putDword(QByteArray& bytes, quint32 value) {
  char raw[4];
  qToLittleEndian(value, raw);
  bytes.append(raw, 4);
}

QImage draw(QSvgRenderer& renderer, const QColor& color, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Keep the SVG's aspect ratio inside the square.
  QSizeF box = renderer.defaultSize().isEmpty() ? QSizeF(size, size) : QSizeF(renderer.defaultSize());
  box.scale(size, size, Qt::KeepAspectRatio);
  renderer.render(&painter, QRectF((size - box.width()) / 2, (size - box.height()) / 2, box.width(), box.height()));
  // SourceIn keeps the painted alpha and replaces every colour with `color`, which makes the shape
  // one colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), color);
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

// One image through Qt's ICO writer: its directory entry (without the
// offset) and its data.
bool encode(const QImage& image, QByteArray& entry, QByteArray& data, QString& error) {
  QByteArray file;
  QBuffer buffer(&file);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "ico");
  if (!writer.write(image)) {
    error = QStringLiteral("the ICO writer failed: %1").arg(writer.errorString());
    return false;
  }
  // The writer's output must hold a header and one entry, with type 1 (icon) and a count of 1.
  if (file.size() < kDirectorySize + kEntrySize || word(file, 2) != 1 || word(file, 4) != 1) {
    error = QStringLiteral("the ICO writer gave an unexpected file");
    return false;
  }
  // In the entry, bytes 8–11 give the image's data size and bytes 12–15 its offset in the file.
  const quint32 size = dword(file, kDirectorySize + 8);
  const quint32 offset = dword(file, kDirectorySize + 12);
  // Written as size > length − offset so that a large offset plus size cannot wrap around a 32-bit
  // value.
  if (offset > static_cast<quint32>(file.size()) || size > static_cast<quint32>(file.size()) - offset) {
    error = QStringLiteral("the ICO writer gave an unexpected file");
    return false;
  }
  // Everything except the old offset is kept; renderIco appends the new one.
  entry = file.mid(kDirectorySize, 12);
  data = file.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(size));
  return true;
}

}  // namespace

IcoResult renderIco(const QByteArray& svg, const QColor& color, const QList<int>& sizes) {
  if (sizes.isEmpty()) return {{}, QStringLiteral("no icon sizes")};
  for (const int size : sizes) {
    if (size < 1 || size > 256) return {{}, QStringLiteral("icon size %1 is outside 1 to 256").arg(size)};
  }
  if (!color.isValid()) return {{}, QStringLiteral("the colour is not valid")};
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {{}, QStringLiteral("the SVG could not be read")};

  QList<QByteArray> entries;
  QList<QByteArray> images;
  for (const int size : sizes) {
    QByteArray entry;
    QByteArray data;
    QString error;
    if (!encode(draw(renderer, color, size), entry, data, error)) return {{}, error};
    entries.append(entry);
    images.append(data);
  }

  QByteArray out;
  putWord(out, 0);  // reserved
  putWord(out, 1);  // an icon, not a cursor
  putWord(out, static_cast<quint16>(entries.size()));
  // The first image starts after all entries. With two sizes whose images take 1000 and 3000
  // bytes: 6 + 16·2 = 38, then 1038.
  quint32 offset = kDirectorySize + kEntrySize * static_cast<quint32>(entries.size());
  for (qsizetype i = 0; i < entries.size(); ++i) {
    out.append(entries[i]);
    putDword(out, offset);
    offset += static_cast<quint32>(images[i].size());
  }
  for (const QByteArray& image : images) out.append(image);
  return {out, {}};
}

}  // namespace icon_tool
