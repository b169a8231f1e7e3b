// The devkitPro toolchain of Switch builds: eight packages chosen from
// devkitPro's own package lists, verified and unpacked into the tool cache.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace builder {

struct FetchContext;

// One package as a package list describes it.
struct Package {
    QString filename; // the archive's file name
    QString sha256;   // lowercase hex
    QString url;      // the list's package URL prefix + filename
    qint64 size = 0;  // compressed size; 0 when absent, not a number or negative;
                      // capped far above any real package
};

// The eight packages, in the order of download, unpacking and the marker.
const QStringList& devkitpro_packages();

// "https://" + the package repository server + "/packages/", unless
// set_devkitpro_base chose another.
QString devkitpro_base();
// Makes fetch_devkitpro use the repository at `base` (ending with "/"), or
// the real one again when it is empty. Lets a local server stand in for it;
// set it, if at all, before any other thread starts.
void set_devkitpro_base(const QString& base);

// The processor's package list below the base, for this computer.
QString devkitpro_db_path();
// The same for a processor architecture name as QSysInfo gives it.
QString devkitpro_db_path_for(const QString& architecture);

// True when devkitPro offers packages for this computer.
bool devkitpro_available();

// Unpacks `archive` into `folder` (created when missing) with CMake's tar
// mode. CMake's exit code, or -1 when it did not run to a normal end. The
// archive is not examined: see checked_untar.
int cmake_untar(const QString& cmake, const QString& archive, const QString& folder);

// Like cmake_untar, but first lists the archive and refuses it (-2, nothing
// unpacked) when a member is absolute, holds "..", lies below a link, or is a
// link leading out of `folder`, or, for a link inside `kept` (a folder
// relative to `folder` that will be moved on its own), out of `kept`.
// `links` carries the links unpacked into the same folder by earlier calls,
// so several archives can share one folder.
int checked_untar(const QString& cmake, const QString& archive, const QString& folder,
                  QStringList& links, const QString& kept = QString());

// Unpacks the package list `db` and adds its packages to `table` under their
// names, with `prefix` + file name as URL. False with `error` set when the
// list cannot be unpacked.
bool parse_package_db(const QString& cmake, const QString& db, const QString& prefix,
                      QHash<QString, Package>& table, QString& error);

// The devkitPro root in the tool cache, installing or updating it first when
// the lists name other packages than the installed ones. When the lists cannot
// be had, an installed toolchain is used as it is. Empty with `error` set on
// failure. `cmake` is the CMake program that unpacks.
QString fetch_devkitpro(const QString& cmake, const FetchContext& ctx, QString& error);

// The same from another repository: `base` ends with "/", `db_path` is the
// processor's list below it.
QString fetch_devkitpro_from(const QString& base, const QString& db_path,
                             const QString& cmake, const FetchContext& ctx, QString& error);

} // namespace builder
