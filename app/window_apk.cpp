// The ways an APK comes into the window, its check against the catalogue,
// the game card and the mod check boxes.
#include "app/window.h"

#include "app/drop_area.h"
#include "app/window_parts.h"
#include "builder/folders.h"
#include "builder/job.h"
#include "builder/mods.h"

#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace builder {

namespace {

// The first local file among `urls` whose name ends in ".apk", in any case.
QString first_apk(const QList<QUrl>& urls)
{
    // URLs that are not local files are skipped, so a drop of several items opens the first APK
    // among them in the order given; an empty string means none matched.
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (path.endsWith(QStringLiteral(".apk"), Qt::CaseInsensitive))
            return path;
    }
    return QString();
}

constexpr int tallest_mods_area = 260;

} // namespace

void Window::choose_apk()
{
    // A live job blocks choosing, so the shown card and mod boxes stay as they were when the build
    // started.
    if (job)
        return;
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Choose a game's APK"),
                                                      dialog_folder(),
                                                      QStringLiteral("Android packages (*.apk)"));
    // An empty path means the dialog was cancelled, and the current card is left as it is.
    if (!path.isEmpty())
        open_apk(path);
}

void Window::dragEnterEvent(QDragEnterEvent* event)
{
    // Not accepting leaves the drag refused, so Qt delivers no drop to this window; a drag during
    // a build, or without an APK among its URLs, never lights the drop area.
    if (job || !event->mimeData()->hasUrls())
        return;
    if (first_apk(event->mimeData()->urls()).isEmpty())
        return;
    event->acceptProposedAction();
    drop_area->highlight = true;
    drop_area->update();
}

void Window::dragLeaveEvent(QDragLeaveEvent* event)
{
    QWidget::dragLeaveEvent(event);
    // The highlight set in dragEnterEvent is cleared whether or not the drag was accepted.
    drop_area->highlight = false;
    drop_area->update();
}

void Window::dropEvent(QDropEvent* event)
{
    // The highlight goes first, so it is cleared even when the drop holds no APK.
    drop_area->highlight = false;
    drop_area->update();
    const QString path = first_apk(event->mimeData()->urls());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    open_apk(path);
}

void Window::open_apk(const QString& path)
{
    // Everything about the previous APK is reset before the check, so a refused APK leaves no game
    // selected and start does nothing; clearing extra_asked makes the extra-data question come
    // again for the new APK.
    game_index = -1;
    apk_path.clear();
    extra.clear();
    extra_asked = false;

    build_button->setEnabled(false);
    advanced_button->hide();
    advanced_panel->hide();
    advanced_button->setChecked(false);
    play_button->hide();
    folder_button->hide();
    progress_panel->hide();

    QString error;
    const std::optional<Game> game = identify_apk(path, games, error);
    if (!game) {
        pages->setCurrentIndex(0);
        message_label->setText(error);
        message_label->show();
        fit();
        return;
    }

    // The index is found by matching the returned game's id against `games`, the same list
    // identify_apk searched, so start can read games.at(game_index).
    const auto found = std::find_if(games.cbegin(), games.cend(),
                                    [&](const Game& g) { return g.id == game->id; });
    game_index = int(found - games.cbegin());
    apk_path = path;
    const Game& shown = games.at(game_index);

    QPixmap icon;
    // When apk_icon gives no PNG data, loadFromData fails and the label gets an empty pixmap.
    icon.loadFromData(apk_icon(path), "PNG");
    card_icon->setPixmap(icon);
    card_title->setText(shown.title);
    card_title->setToolTip(QDir::toNativeSeparators(path));
    card_details->setText(QStringLiteral("Version ") + shown.version);
    // Cleared here; ask_extra later puts the chosen extra-data path in this tooltip.
    card_details->setToolTip(QString());

    pages->setCurrentIndex(1);
    message_label->hide();

    remove_mod_boxes();
    add_mod_boxes(shown.id);

    advanced_button->show();
    build_button->setEnabled(true);
    build_button->setFocus();
    fit();
}

void Window::remove_mod_boxes()
{
    // Destroying the boxes takes them out of mods_layout; the list is cleared so it holds no
    // pointers to deleted boxes.
    qDeleteAll(mod_boxes);
    mod_boxes.clear();
    // What is left are the description labels.
    while (QLayoutItem* item = mods_layout->takeAt(0)) {
        // A layout item does not own its widget, so the label and the item are each deleted.
        delete item->widget();
        delete item;
    }
}

void Window::add_mod_boxes(const QString& game_id)
{
    QWidget* container = mods_area->widget();
    // Each mod gets a box with a description label beneath it; its name and default state are kept
    // as properties, which start reads to list the checked mods and to tell whether the defaults
    // were changed.
    for (const Mod& mod : load_mods(source_dir(), game_id)) {
        auto* box = new QCheckBox(mod.name, container);
        box->setChecked(mod.on_by_default);
        box->setProperty("default", mod.on_by_default);
        box->setToolTip(mod.description);
        box->setProperty("mod", mod.name);
        mods_layout->addWidget(box);
        QLabel* description = small_label(mod.description, container);
        description->setContentsMargins(24, 0, 0, 4);
        mods_layout->addWidget(description);
        mod_boxes.append(box);
    }
    fit_mods_area();
}

void Window::fit_mods_area()
{
    QWidget* container = mods_area->widget();
    // The container is resized to its new content first, so its size hint and height-for-width
    // count the boxes just added.
    container->adjustSize();
    // The descriptions wrap, so the height depends on the width that the
    // area really has; a hidden area has none yet and takes the preferred
    // height until it is shown.
    const int needed = mods_area->isVisibleTo(this) && container->hasHeightForWidth()
        ? container->heightForWidth(mods_area->width())
        : container->sizeHint().height();
    // A list needing 400 pixels is held at 260 and scrolls; one needing 120 gets exactly 120.
    mods_area->setFixedHeight(std::min(needed, tallest_mods_area));
}

} // namespace builder
