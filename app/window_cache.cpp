// The About box, and the cache button that shows the cache's size and
// deletes it on request.
#include "app/window.h"

#include "builder/folders.h"
#include "builder/job.h"
#include "builder/remove_tree.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

namespace builder {

namespace {

// Shown and linked in the About box.
const QString project_page = QStringLiteral("https://example.org/hurlwing");

QString about_text()
{
    struct Credit {
        const char* name;
        const char* licence;
    };
    // Each credit, a name and its licence, becomes one row of the table below.
    static const Credit credits[] = {
        {"Qt 6", "LGPL 3.0"},
        {"KDE Breeze style", "GPL 2.0 or later"},
        {"KDE KColorScheme, KGuiAddons", "LGPL 2.0 or later"},
        {"SDL 3", "zlib License"},
        {"FreeType", "FreeType License"},
        {"HarfBuzz", "MIT (Old MIT)"},
        {"XZ Utils (liblzma)", "0BSD"},
        {"zlib", "zlib License"},
        {"Capstone", "BSD 3-Clause"},
        {"fontconfig (Linux)", "MIT-style"},
        {"Zig (Linux, if no compiler is installed)", "MIT"},
        {"LLVM libc++ (with Zig)", "Apache 2.0 with LLVM exception"},
        {"CMake", "BSD 3-Clause"},
        {"Ninja", "Apache 2.0"},
        {"llvm-mingw (Windows)", "Apache 2.0 with LLVM exception, mingw-w64 licenses"},
        {"Android NDK, SDK tools", "Android Software Development Kit License"},
        {"Eclipse Temurin (Java)", "GPL 2.0 with Classpath Exception"},
        {"devkitA64 (GCC, binutils, newlib)", "GPL 3.0 with runtime exceptions, newlib licenses"},
        {"libnx, switch-tools", "ISC"},
        {"SDL 2 (Switch)", "zlib License"},
        {"Mesa, libdrm (Switch)", "MIT"},
    };

    QString rows;
    for (const Credit& credit : credits) {
        // Both strings are plain ASCII literals, so reading them as Latin-1 keeps them unchanged.
        rows += QStringLiteral("<tr><td>%1</td><td>&nbsp;%2</td></tr>")
                    .arg(QLatin1StringView(credit.name), QLatin1StringView(credit.licence));
    }
    // %1 is the project page, used both as the link target and as its text; %2 is the table rows.
    return QStringLiteral(
               "<h3>hurlwing</h3>"
               "<p>Unofficial static recompilation of Android <i>Featherfling</i> games, running "
               "natively without an emulator.</p>"
               "<p><a href=\"%1\">%1</a></p>"
               "<p>The games' files come from the APK you provide; nothing of the original games "
               "is included.</p>"
               "<p><b>Libraries and tools</b></p>"
               "<table cellspacing=\"0\" cellpadding=\"1\">%2</table>"
               "<p>Build tools are downloaded from their official sources when needed and checked "
               "against pinned SHA-256 hashes; devkitPro's packages against the hashes in "
               "devkitPro's package lists.</p>")
        .arg(project_page, rows);
}

} // namespace

void Window::show_about()
{
    // The dialog is a local object, and the layout, label and buttons are all parented to it, so
    // they go when exec returns and the function ends.
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("About Tossvault Builder"));
    auto* column = new QVBoxLayout(&dialog);
    auto* text = new QLabel(about_text(), &dialog);
    text->setTextFormat(Qt::RichText);
    text->setOpenExternalLinks(true);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextBrowserInteraction);
    column->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // Close has the reject role, so pressing it emits rejected and ends exec.
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    column->addWidget(buttons);
    dialog.setMinimumWidth(460);
    dialog.exec();
}

void Window::update_cache_size()
{
    // The size is dropped from the text until the new walk reports, so no stale size stays shown.
    cache_button->setText(QStringLiteral("Clear cache"));

    // Walking a cache of toolchains takes seconds, so it runs on the global
    // pool; the application waits for the pool when it ends, so a late walk
    // never outlives the application it reports to.
    const QPointer<Window> self(this);
    QThreadPool::globalInstance()->start([self] {
        qint64 size = tree_size(cache_dir());
        // When the builder runs from an unpacked copy, the folder containing it counts too; an
        // empty path means there is no such copy.
        const QString unpacked = unpacked_app_dir();
        if (!unpacked.isEmpty())
            size += tree_size(QFileInfo(unpacked).path());
        // The result is queued to the application object, whose thread is the GUI thread, since
        // the button may only be changed there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, size] {
                if (!self)
                    return;
                self->cache_button->setText(QStringLiteral("Clear cache (") + format_size(size)
                                            + QLatin1Char(')'));
                // The byte count is kept on the button for clear_cache's question.
                self->cache_button->setProperty("bytes", size);
            },
            Qt::QueuedConnection);
    });
}

void Window::clear_cache()
{
    // Refused while a job is live, like choosing an APK or starting a build.
    if (job)
        return;
    // This is the last size measured; before the first walk reports, the property is unset and
    // reads as 0.
    const qint64 bytes = cache_button->property("bytes").toLongLong();
    QString text = QStringLiteral("Delete the downloaded build tools and build files (")
                   + format_size(bytes) + QStringLiteral(")?\n\n");
    if (!unpacked_app_dir().isEmpty())
        text += QStringLiteral("The unpacked builder is deleted too once it is closed; its next "
                               "start unpacks it again.\n\n");
    text += QStringLiteral("Installed games stay. The next build downloads and compiles "
                           "everything again, so it takes longer.");
    // No is the default button, so pressing Enter keeps the cache.
    if (QMessageBox::question(this, QStringLiteral("Clear the cache?"), text,
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;

    // The deletion runs on the GUI thread and blocks the window, so the wait cursor shows it is
    // busy.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    remove_tree(cache_dir());
    remove_unpacked_app();
    QApplication::restoreOverrideCursor();
    // Measured again so the button shows what is left.
    update_cache_size();
}

} // namespace builder
