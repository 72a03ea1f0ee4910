// The program's icon as the build renders it: every size in one file, each
// image the packaged shape in the accent colour on a transparent ground;
// input it cannot use gives an error and no file.
#include "icon_render.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

namespace icon_tool {
namespace {

QByteArray appIconSvg() {
  QFile file(QStringLiteral(TOLVO_APP_ICON_SVG));
  // EXPECT, because an ASSERT cannot return from a helper that gives back a value. If the open
  // fails, the empty bytes then fail the caller's render check.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << TOLVO_APP_ICON_SVG;
  return file.readAll();
}

TEST(IconRender, EverySizeIsInTheFileInTheColourOnATransparentGround) {
  const QColor accent = QColor::fromRgb(TOLVO_APP_ICON_RGB);
  const IcoResult icon = renderIco(appIconSvg(), accent);
  ASSERT_FALSE(icon.bytes.isEmpty()) << icon.error.toStdString();

  QBuffer buffer;
  buffer.setData(icon.bytes);
  QImageReader reader(&buffer, "ico");
  // renderIco's default sizes are kIconSizes, so image i is expected at kIconSizes[i].
  ASSERT_EQ(reader.imageCount(), kIconSizes.size());
  for (int i = 0; i < reader.imageCount(); ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    const int size = kIconSizes[i];
    SCOPED_TRACE(size);
    ASSERT_EQ(image.size(), QSize(size, size));
    // The bottom-left pixel must stay transparent, which shows the shape was not drawn over the
    // whole square.
    EXPECT_EQ(qAlpha(image.pixel(0, size - 1)), 0) << "a corner is outside the shield";
    int opaque = 0;
    int inColour = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const QRgb pixel = image.pixel(x, y);
        // Only fully opaque pixels are counted. Edge pixels that are partly transparent can shift
        // in RGB when unpremultiplied.
        if (qAlpha(pixel) != 255) continue;
        ++opaque;
        // Only the RGB bits are compared; the alpha byte is masked off on both sides.
        if ((pixel & 0xffffff) == (accent.rgb() & 0xffffff)) ++inColour;
      }
    }
    // At size 16 this means more than 256/3 = 85 opaque pixels.
    EXPECT_GT(opaque, size * size / 3) << "the shield covers much of the square";
    EXPECT_EQ(inColour, opaque) << "one colour only";
  }
}

TEST(IconRender, UnusableInputGivesAnErrorAndNoBytes) {
  const QByteArray svg = appIconSvg();
  const struct {
    const char* name;
    QByteArray svg;
    QColor color;
    QList<int> sizes;
  } cases[] = {
      {"empty SVG", QByteArray(), Qt::black, kIconSizes},
      {"not an SVG", QByteArrayLiteral("\x89PNG\r\n\x1a\n"), Qt::black, kIconSizes},
      {"cut-off SVG", svg.left(svg.size() / 2), Qt::black, kIconSizes},
      {"invalid colour", svg, QColor(), kIconSizes},
      {"no sizes", svg, Qt::black, {}},
      {"size 0", svg, Qt::black, {16, 0}},
      {"size above 256", svg, Qt::black, {257}},
  };
  for (const auto& c : cases) {
    // Each case must fail both ways at once: no bytes and an error message that is not empty.
    const IcoResult icon = renderIco(c.svg, c.color, c.sizes);
    EXPECT_TRUE(icon.bytes.isEmpty()) << c.name;
    EXPECT_FALSE(icon.error.isEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace icon_tool
