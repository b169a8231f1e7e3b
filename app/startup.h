// Decisions that main() takes from the raw command line before the window
// mode's application object exists, or from its argument list afterwards.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace builder {

// True when the user chooses the widget style: QT_STYLE_OVERRIDE is set (even
// to an empty value), or an argument after the program name is "-style" or
// "--style" or begins with "-style=" or "--style=". The application look is
// then left alone.
bool style_forced(int argc, const char *const *argv);

// The APK that the window opens at start: the first argument after the
// program name, unless it begins with "--". No test of its extension.
std::optional<QString> apk_argument(const QStringList &arguments);

} // namespace builder
