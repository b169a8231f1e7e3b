/*
 * Builds the legacy save folder path below the home folder from a game id.
 */
#include "builder/platform/old_saves.h"

#include <QDir>

namespace builder::platform {

QString old_saves_dir(const QString &id)
{
    return QDir::homePath() + QStringLiteral("/Library/Application Support/hurlwing/") + id;
}

} // namespace builder::platform
