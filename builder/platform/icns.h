// The application icon as an 'icns' file, made here with Qt: this platform
// has no image scaler or icon packer for the format.
#pragma once

#include <QString>

namespace builder {

// Fills the folder `iconset` with the icon-set images of the picture at
// `source`: "icon_16x16.png", "icon_16x16@2x.png", ... "icon_512x512@2x.png",
// PNG files of 16 to 1024 pixels square. Images that cannot be made are left
// out.
void write_iconset(const QString& source, const QString& iconset);

// Packs the images of an icon-set folder (names as above) into the 'icns'
// file `target`. Missing images are left out and images of the wrong size
// refused; false when no image could be packed or `target` not written.
bool write_icns(const QString& iconset, const QString& target);

} // namespace builder
