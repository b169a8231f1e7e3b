// The application icon as an 'icns' file, made here with Qt: the platform has
// no image scaler or icon-set packer of its own for this format.
#pragma once

#include <QString>

namespace builder {

// Scales the image at `source` to `pixels` by `pixels` and writes it as PNG
// to `target`. False when the image cannot be read or the PNG not written.
bool scale_icon(const QString &source, int pixels, const QString &target);

// Packs the PNG images of an icon-set folder ("icon_16x16.png",
// "icon_16x16@2x.png", ... "icon_512x512@2x.png") into the 'icns' file
// `target`. Missing images are left out, images of the wrong size are
// refused; false when no image could be packed or `target` not written.
bool write_icns(const QString &iconset, const QString &target);

} // namespace builder
