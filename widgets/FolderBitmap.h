#pragma once
// The browse button's picture: 32 x 10 pixels holding two 16 x 10 folders side by side,
// the normal one and the one shown while disabled. White pixels are transparent.

#include <QIcon>
#include <QImage>

namespace dv {

// The two-state bitmap as drawn, white background included.
QImage FolderBitmap();

// The bitmap's two halves with white made transparent, as the normal and disabled modes.
QIcon FolderIcon();

} // namespace dv
