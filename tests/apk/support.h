// Helpers shared by the tests of the APK and archive library: running the
// independent tools that make fixtures or check results, and looking at
// what landed on disk.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

struct Run {
    int code = -1; // -1 when the program did not start, crashed or hung
    QByteArray output;
};

// Runs a program to its end, in `folder` when one is given. `output` is its
// standard output alone, which tests parse; after a failure its standard
// error follows, so that the failure message says why.
inline Run run(const QString &program, const QStringList &arguments, const QString &folder = {})
{
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(120000)) {
        result.output = program.toUtf8() + ": " + process.errorString().toUtf8();
        return result;
    }
    result.output = process.readAllStandardOutput();
    if (process.exitStatus() == QProcess::NormalExit)
        result.code = process.exitCode();
    if (result.code != 0)
        result.output += process.readAllStandardError();
    return result;
}

// Runs a fixture maker of tests/fixtures/ with python3.
inline Run run_fixture_script(const QString &script, const QStringList &arguments)
{
    return run(QStringLiteral("python3"),
               QStringList{QStringLiteral(TOSSVAULT_REPO_DIR "/tests/fixtures/") + script} + arguments);
}

// The path as the library takes it: the file name bytes of the Qt text.
inline std::filesystem::path fs_path(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

inline QString from_fs_path(const std::filesystem::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// A file's bytes; a file that cannot be read gives a text that no test
// expects, so a comparison with it fails and names the file.
inline QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<cannot read " + path.toUtf8() + ">";
    return file.readAll();
}

// Relative path -> bytes of every file below `root`, hidden ones included.
inline QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), file_bytes(path));
    }
    return files;
}

inline Bytes bytes_of(const QByteArray &data)
{
    return Bytes(data.begin(), data.end());
}

inline QByteArray qbytes(const Bytes &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
}

} // namespace test_support
