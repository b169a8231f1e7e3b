// From a build action to the result: the extra-data question, the
// destination, the job, its progress and log, cancelling, the result's
// buttons and closing during a build.
#include "app/window.h"

#include "app/window_parts.h"
#include "builder/job.h"
#include "builder/platform/open_app.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

namespace builder {

namespace {

// Shared by on_cancel and closeEvent, so the status reads the same whichever way cancelling began.
const QString cancelling = QStringLiteral("Cancelling…");

} // namespace

QString time_left_text(qint64 eta)
{
    // Any negative value means no estimate, and the label is left empty.
    if (eta < 0)
        return QString();
    if (eta < 60)
        return QStringLiteral("less than a minute left");
    // Below 90 minutes the time is rounded to the nearest minute: 90 s gives (90 + 30) / 60 = 2,
    // "about 2 min left"; 5399 s gives 90.
    if (eta < 5400)
        return QStringLiteral("about %1 min left").arg((eta + 30) / 60);
    // From 5400 s on, whole hours plus the rest rounded to the nearest minute: 5400 s gives 1 h
    // and (1800 + 30) / 60 = 30 min.
    qint64 hours = eta / 3600;
    qint64 minutes = (eta - 3600 * hours + 30) / 60;
    // 59.5 minutes and more past the hour round up to the next hour rather
    // than showing "60 min".
    if (minutes == 60) {
        // For example, 7170 s gives 1 h and (3570 + 30) / 60 = 60 min, shown as "about 2 h 0 min
        // left".
        ++hours;
        minutes = 0;
    }
    return QStringLiteral("about %1 h %2 min left").arg(hours).arg(minutes);
}

bool Window::ask_extra()
{
    // Only the game with the id driftway2 is asked, and only once per opened APK, since open_apk
    // clears extra_asked.
    const Game& game = games.at(game_index);
    if (game.id != QStringLiteral("driftway2") || extra_asked)
        return true;

    QMessageBox box(this);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Add extra data?"));
    box.setTextFormat(Qt::RichText);
    box.setText(QStringLiteral(
        "Do you have the game's extra data (the <i>assets_service</i> folder)? Add it as a ZIP "
        "file or folder.<br><br>Without it, there is no music and some backgrounds are "
        "simplified."));
    // Both choosers share AcceptRole, so the press is told apart by clickedButton rather than by
    // exec's return value.
    QPushButton* zip = box.addButton(QStringLiteral("Choose ZIP…"), QMessageBox::AcceptRole);
    QPushButton* folder = box.addButton(QStringLiteral("Choose folder…"), QMessageBox::AcceptRole);
    QPushButton* without = box.addButton(QStringLiteral("Build without"),
                                         QMessageBox::DestructiveRole);
    // Cancel, or any way of closing the box that is not one of the three buttons above, reaches
    // the last branch below and makes start give up.
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(zip);

    QString chosen;
    // The question comes back when a file or folder dialog is cancelled, so backing out of a
    // chooser returns to the choice instead of building without the data.
    for (;;) {
        box.exec();
        QAbstractButton* pressed = box.clickedButton();
        if (pressed == zip) {
            chosen = QFileDialog::getOpenFileName(this, QStringLiteral("Choose the extra data"),
                                                  dialog_folder(),
                                                  QStringLiteral("ZIP archives (*.zip)"));
        } else if (pressed == folder) {
            chosen = QFileDialog::getExistingDirectory(
                this, QStringLiteral("Choose the extra data folder"), dialog_folder());
        } else if (pressed == without) {
            chosen.clear();
            break;
        } else {
            return false;
        }
        if (!chosen.isEmpty())
            break;
    }

    // A chosen path is made absolute and cleaned, so the job does not depend on the working
    // directory; building without leaves extra empty.
    extra = chosen.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(chosen).absoluteFilePath());
    extra_asked = true;
    // The card then shows the choice, as "Version …, extra data: " followed by the file or folder
    // name, with the full path in the tooltip.
    card_details->setText(QStringLiteral("Version ") + game.version
                          + (extra.isEmpty() ? QStringLiteral(", without extra data")
                                             : QStringLiteral(", extra data: ")
                                                   + QFileInfo(extra).fileName()));
    card_details->setToolTip(QDir::toNativeSeparators(extra));
    return true;
}

void Window::start(bool android, bool install, bool nintendo_switch)
{
    // A negative game_index means no APK passed the check; a live job blocks a second build.
    if (game_index < 0 || job)
        return;
    if (!ask_extra())
        return;

    const Game& game = games.at(game_index);
    Request request;
    request.apk = QFileInfo(apk_path).absoluteFilePath();
    request.game = game;
    // Checked boxes give the mod names; default_mods is set false as soon as any box differs from
    // its default state, and otherwise keeps the value Request gives it.
    for (const QCheckBox* box : std::as_const(mod_boxes)) {
        if (box->isChecked())
            request.mods.append(box->property("mod").toString());
        if (box->isChecked() != box->property("default").toBool())
            request.default_mods = false;
    }
    request.android = android;
    request.install = install;
    request.nintendo_switch = nintendo_switch;
    request.folder_export = false;
    request.extra = extra;

    // An install needs no destination; every other build asks for one, and a cancelled dialog ends
    // start before any job exists.
    if (!install) {
        if (nintendo_switch) {
            request.output = QFileDialog::getSaveFileName(
                this, QStringLiteral("Save the Nintendo Switch homebrew"),
                dialog_folder() + QStringLiteral("/tossvault-") + game.id + QStringLiteral(".nro"),
                QStringLiteral("Switch homebrew (*.nro)"));
        } else if (android) {
            request.output = QFileDialog::getSaveFileName(
                this, QStringLiteral("Save the Android package"),
                dialog_folder() + QLatin1Char('/') + game.title + QStringLiteral(".apk"),
                QStringLiteral("Android packages (*.apk)"));
        } else {
            request.output = QFileDialog::getExistingDirectory(
                this, QStringLiteral("Choose where to save the game"), QDir::homePath());
        }
        if (request.output.isEmpty())
            return;
    }

    // Only a desktop install sets this, and on_finished offers Play only then.
    installs_here = install && !android;
    job = new Job(std::move(request), this);
    connect(job, &Job::progress, this, &Window::show_progress);
    connect(job, &Job::log_line, log_view, &QPlainTextEdit::appendPlainText);
    connect(job, &Job::finished, this, &Window::on_finished);
    // The raw pointer is captured now because on_finished clears `job` before worker_ended
    // arrives, and the job must still be found to delete it.
    connect(job, &Job::worker_ended, this, [this, started = job.data()] { on_worker_ended(started); });

    log_view->clear();
    message_label->hide();
    play_button->hide();
    folder_button->hide();
    progress_bar->setValue(0);
    status_label->setText(QStringLiteral("Starting"));
    time_left_label->clear();

    set_building(true);
    // Counted before the worker starts, so closeEvent sees it running; on_worker_ended takes it
    // back off.
    ++workers_running;
    start_job(*job);
}

void Window::show_progress(double fraction, const QString& status, qint64 eta)
{
    // The fraction is scaled by 1000, so 0.25 becomes 250; on_finished sets 1000 when done.
    progress_bar->setValue(int(fraction * 1000));
    status_label->setText(status);
    time_left_label->setText(time_left_text(eta));
}

void Window::on_finished(bool ok, const QString& message, const QString& result)
{
    // `finished` is still being emitted on the worker: the job object is
    // deleted in on_worker_ended.
    job.clear();

    // When a close waited for this build, the window closes instead of showing the result;
    // closeEvent then waits for the worker if it is still inside run().
    if (quit_when_done) {
        close();
        return;
    }

    set_building(false);
    result_path = result;
    // On failure the progress row is hidden and the details button offers the log.
    progress_panel->setVisible(ok);
    if (ok) {
        progress_bar->setValue(1000);
        status_label->setText(QStringLiteral("Done"));
        time_left_label->clear();
    }
    message_label->setText(message);
    message_label->show();
    play_button->setVisible(ok && installs_here);
    if (ok) {
        folder_button->setVisible(!result_path.isEmpty());
    } else {
        folder_button->hide();
        details_button->show();
    }
    // The build may have filled the cache, so its size is measured again.
    update_cache_size();
    // A timeout of 0 keeps the alert until the window is activated.
    QApplication::alert(this, 0);
    fit();
}

void Window::on_worker_ended(Job* ended)
{
    --workers_running;
    // Deletion is left to the event loop instead of deleting the job from within the handling of
    // its own signal.
    ended->deleteLater();
    // The close is retried only when nothing runs any more: no live job and no worker still inside
    // run().
    if (quit_when_done && !job && workers_running == 0)
        close();
}

void Window::on_advanced_toggled(bool checked)
{
    advanced_button->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
    advanced_panel->setVisible(checked);
    if (checked) {
        // The layout is activated first so mods_area has its real width, which fit_mods_area needs
        // for the wrapped descriptions.
        layout()->activate();
        fit_mods_area();
    }
    fit();
}

void Window::on_cancel()
{
    // Only a flag is set here; the end of the build is still reported through on_finished, and the
    // disabled button cannot be pressed twice.
    if (job)
        job->cancel.store(true);
    cancel_button->setEnabled(false);
    status_label->setText(cancelling);
}

void Window::on_details()
{
    // Each press toggles the log, and the button text follows its new state.
    log_view->setVisible(log_view->isHidden());
    details_button->setText(log_view->isHidden() ? QStringLiteral("Show details")
                                                 : QStringLiteral("Hide details"));
    fit();
}

void Window::on_show_in_folder()
{
    const QFileInfo result(result_path);
    // A bundle is a folder too, but the user wants to see it, not its insides.
    const bool plain_folder = result.isDir() && !result_path.endsWith(QStringLiteral(".app"));
    // For a file or bundle, the folder holding it is opened: a result of /x/Game.app opens /x.
    const QString folder = plain_folder ? result_path : result.absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void Window::on_play()
{
    // result_path is the installed game that on_finished offered Play for.
    if (game_index >= 0)
        platform::open_app(result_path);
}

void Window::closeEvent(QCloseEvent* event)
{
    // The window closes at once only when no job is live and every started worker has returned.
    if (!job && workers_running == 0) {
        event->accept();
        return;
    }
    event->ignore();
    if (!job) {
        // A finished job's worker is still leaving run(); the window and the
        // job with it go once it has (on_worker_ended).
        quit_when_done = true;
        return;
    }
    // The question runs an event loop of its own: the job may finish, and
    // on_finished run, before it returns.
    const auto answer = QMessageBox::question(this, QStringLiteral("Cancel the build?"),
                                              QStringLiteral("A build is running. Cancel it and quit?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    quit_when_done = true;
    if (!job) {
        // The build ended while the question was open: nothing is left to
        // cancel, and on_finished will not come again.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    // The build is cancelled here, and on_finished then sees quit_when_done and closes the window.
    job->cancel.store(true);
    status_label->setText(cancelling);
}

} // namespace builder
