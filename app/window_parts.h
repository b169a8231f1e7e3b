// Small helpers shared by the window's sources.
#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace builder {

// A secondary text of the window: 0.9 of the label's point size, word-wrapped,
// in the placeholder-text colour. The caller adds it to a layout.
QLabel* small_label(const QString& text, QWidget* parent);

// Where the file dialogs start: the user's Downloads folder, or the home
// folder on a system that has none.
QString dialog_folder();

} // namespace builder
