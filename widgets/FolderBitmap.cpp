/*
 * Builds the browse button's folder picture from a character map, painting each character of
 * kFolder twice: through NormalColour into the left 16 x 10 half and through DisabledColour into
 * the right half. FolderIcon then cuts the halves apart, makes every pure white pixel transparent
 * and registers them as the icon's Normal and Disabled pixmaps.
 */
#include "FolderBitmap.h"

#include <QPixmap>
#include <array>

namespace dv {
namespace {

constexpr int kGlyphWidth = 16;
constexpr int kGlyphHeight = 10;

// '.' white (transparent), 'K' outline, 'Y' body, 'L' the lit edge of the flap.
constexpr std::array<const char*, kGlyphHeight> kFolder = {
    "................",
    "..KKKK..........",
    ".KLLLLK.........",
    ".KKKKKKKKKKKKK..",
    ".KLLLLLLLLLLLK..",
    ".KYYYYYYYYYYYK..",
    ".KYYYYYYYYYYYK..",
    ".KYYYYYYYYYYYK..",
    ".KKKKKKKKKKKKK..",
    "................",
};

QRgb NormalColour(char c) {
  switch (c) {
    case 'K': return qRgb(0x80, 0x60, 0x00);
    case 'L': return qRgb(0xFF, 0xF0, 0xA0);
    case 'Y': return qRgb(0xF0, 0xC8, 0x40);
    // '.' and any unmapped character come out white, so FolderIcon leaves them transparent.
    default: return qRgb(0xFF, 0xFF, 0xFF);
  }
}

QRgb DisabledColour(char c) {
  switch (c) {
    case 'K': return qRgb(0x80, 0x80, 0x80);
    case 'L':
    case 'Y': return qRgb(0xC0, 0xC0, 0xC0);
    default: return qRgb(0xFF, 0xFF, 0xFF);
  }
}

// Half 0 copies columns 0 to 15 and half 1 columns 16 to 31. The alpha byte is masked off so that
// the white test compares colour only, and the ARGB32 conversion gives the image an alpha channel
// to clear.
QPixmap TransparentHalf(const QImage& bitmap, int half) {
  QImage glyph = bitmap.copy(half * kGlyphWidth, 0, kGlyphWidth, kGlyphHeight)
                     .convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < glyph.height(); ++y)
    for (int x = 0; x < glyph.width(); ++x)
      if ((glyph.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF) glyph.setPixel(x, y, qRgba(0, 0, 0, 0));
  return QPixmap::fromImage(glyph);
}

} // namespace

QImage FolderBitmap() {
  QImage bitmap(2 * kGlyphWidth, kGlyphHeight, QImage::Format_RGB32);
  for (int y = 0; y < kGlyphHeight; ++y)
    for (int x = 0; x < kGlyphWidth; ++x) {
      bitmap.setPixel(x, y, NormalColour(kFolder[y][x]));
      bitmap.setPixel(kGlyphWidth + x, y, DisabledColour(kFolder[y][x]));
    }
  return bitmap;
}

QIcon FolderIcon() {
  const QImage bitmap = FolderBitmap();
  QIcon icon;
  icon.addPixmap(TransparentHalf(bitmap, 0), QIcon::Normal);
  icon.addPixmap(TransparentHalf(bitmap, 1), QIcon::Disabled);
  return icon;
}

} // namespace dv
