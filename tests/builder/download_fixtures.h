// Small helpers shared by the download and devkitPro tests.
#pragma once

#include "test_support.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QString>

namespace fixtures {

// Writes an archive with Python's zipfile or tarfile (see
// tests/fixtures/make_archive.py for the member format). `as_tar` makes a tar
// archive even when the name ends in ".zip" in any case.
bool make_archive(const QString& out, const QJsonArray& members, bool as_tar = false);
// Several archives with one run of Python.
bool make_archives(const QList<QPair<QString, QJsonArray>>& archives);

using ::read_file;
using ::write_file;
QString sha256_hex(const QByteArray& bytes);

} // namespace fixtures
