// The window mode's look: KDE's Breeze widget style, a Breeze colour scheme
// that follows the system's light or dark appearance (or the user's own KDE
// colours), and the fonts of KDE's global settings.
#pragma once

#include <Qt>
#include <QString>

class QApplication;

namespace builder {

// Installs fonts, colour scheme and the Breeze style, and re-applies the
// colour scheme whenever the system appearance changes. Call once, right
// after the QApplication exists and before any window is created.
void use_breeze(QApplication& application);

// Chooses the colour scheme, sets the application property
// "KDE_COLOR_SCHEME_PATH" to it and sets the application palette from it.
void apply_color_scheme(QApplication& application);

// The scheme file that apply_color_scheme uses for the system appearance
// `scheme`: empty when "kdeglobals" defines its own window colours, else the
// compiled-in Breeze Dark or Breeze Light scheme.
QString color_scheme_path(Qt::ColorScheme scheme);

} // namespace builder
