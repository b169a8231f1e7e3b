/*
 * Applications is a fixed folder below home; Downloads comes from Qt's standard locations.
 */
#include "builder/platform/user_folders.h"

#include <QDir>
#include <QStandardPaths>

namespace builder {

QString applications_dir()
{
    return QDir::homePath() + QStringLiteral("/Applications");
}

QString downloads_dir()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

} // namespace builder
