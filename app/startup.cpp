/*
 * Two checks on the command line for the window mode: the raw argv and the environment, read
 * before QApplication exists, for a widget style that the user chose; and the parsed list, for an
 * APK to open at start.
 */
#include "app/startup.h"

#include <QtEnvironmentVariables>

#include <cstring>

namespace builder {

bool style_forced(int argc, const char *const *argv)
{
    if (qEnvironmentVariableIsSet("QT_STYLE_OVERRIDE"))
        return true;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strcmp(argument, "-style") == 0 || std::strcmp(argument, "--style") == 0
            || std::strncmp(argument, "-style=", 7) == 0
            || std::strncmp(argument, "--style=", 8) == 0)
            return true;
    }
    return false;
}

std::optional<QString> apk_argument(const QStringList &arguments)
{
    // Index 0 is the program name.
    if (arguments.size() < 2 || arguments.at(1).startsWith(QStringLiteral("--")))
        return std::nullopt;
    return arguments.at(1);
}

} // namespace builder
