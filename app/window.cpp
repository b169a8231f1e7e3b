// The window's widget tree, its idle and building states, and the rule that
// keeps its height fitted to its contents.
#include "app/window.h"

#include "app/drop_area.h"
#include "app/window_parts.h"
#include "builder/folders.h"
#include "builder/job.h"
#include "builder/platform/user_folders.h"

#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace builder {

namespace {

// Floor for the window's minimum width; pin_size raises the minimum above it only when the
// layout's own minimum width is larger.
constexpr int least_width = 520;

// Scales the label's inherited point size, so 1.4 on a 10 pt default gives 14 pt, and sets bold
// weight; the parent takes ownership of the label.
QLabel* bold_label(const QString& text, double scale, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

QPushButton* flat_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    return button;
}

} // namespace

// Slightly smaller, wrapped text in the palette's placeholder colour; the word wrap gives the
// layout a height that depends on its width, which pin_size asks for through totalHeightForWidth.
QLabel* small_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// An empty result from downloads_dir means no Downloads folder is known, and the home folder is
// used instead.
QString dialog_folder()
{
    const QString downloads = downloads_dir();
    return downloads.isEmpty() ? QDir::homePath() : downloads;
}

// The catalogue is loaded before build_layout runs, and start_job holds the call that starts a
// job, here plain Job::start. The widgets must exist before connect_controls wires them, so the
// order of the three calls matters.
Window::Window()
    : games(load_games(source_dir())),
      start_job([](Job& j) { j.start(); })
{
    setWindowTitle(QStringLiteral("Tossvault Builder"));
    setAcceptDrops(true);
    setMinimumWidth(least_width);

    build_layout();
    connect_controls();
    update_cache_size();

    // An empty catalogue is reported at once, in the message label that build_layout left hidden.
    if (games.isEmpty()) {
        message_label->setText(QStringLiteral("The game sources are missing next to the builder: ")
                               + QDir::toNativeSeparators(source_dir()));
        message_label->show();
    }
}

Window::~Window() = default;

void Window::build_layout()
{
    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(22, 20, 22, 18);
    main->setSpacing(14);

    // Header.
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(QStringLiteral(":/builder.svg")).pixmap(QSize(40, 40)));
    header->addWidget(icon);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(0);
    heading->addWidget(bold_label(QStringLiteral("Tossvault Builder"), 1.4, this));
    heading->addWidget(
        small_label(QStringLiteral("Turns a Featherfling APK into a game for this computer."), this));
    header->addLayout(heading, 1);
    main->addLayout(header);

    // Page 0, the drop area; page 1, the game card.
    pages = new QStackedWidget(this);
    drop_area = new DropArea(pages);
    // A click on the drop area opens the same APK chooser as the card's link button.
    drop_area->on_click = [this] { choose_apk(); };
    pages->addWidget(drop_area);

    auto* card = new QWidget(pages);
    auto* card_row = new QHBoxLayout(card);
    card_row->setContentsMargins(12, 12, 12, 12);
    card_row->setSpacing(14);
    // Fixed at 72 by 72 with scaled contents, so any icon size fills the same square.
    card_icon = new QLabel(card);
    card_icon->setFixedSize(72, 72);
    card_icon->setScaledContents(true);
    card_row->addWidget(card_icon);
    auto* card_column = new QVBoxLayout;
    card_column->setSpacing(2);
    // Stretches above and below the title, details and link centre them vertically in the card.
    card_column->addStretch();
    card_title = bold_label(QString(), 1.25, card);
    card_column->addWidget(card_title);
    card_details = small_label(QString(), card);
    card_column->addWidget(card_details);
    auto* another = new QPushButton(QStringLiteral("Choose another APK…"), card);
    another->setFlat(true);
    another->setCursor(Qt::PointingHandCursor);
    // The style sheet makes the flat button look like a left-aligned link in the palette's link
    // colour.
    another->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 0; color: palette(link); }"));
    connect(another, &QPushButton::clicked, this, [this] { choose_apk(); });
    card_column->addWidget(another, 0, Qt::AlignLeft);
    card_column->addStretch();
    card_row->addLayout(card_column, 1);
    card->setMinimumHeight(150);
    card->setAutoFillBackground(true);
    // The Base role with auto fill paints the card in the palette's field colour, which sets it
    // apart from the window background.
    card->setBackgroundRole(QPalette::Base);
    pages->addWidget(card);
    pages->setCurrentIndex(0);
    main->addWidget(pages);

    message_label = new QLabel(this);
    message_label->setWordWrap(true);
    message_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_label->hide();
    main->addWidget(message_label);

    advanced_button = new QToolButton(this);
    advanced_button->setText(QStringLiteral("Advanced"));
    advanced_button->setCheckable(true);
    advanced_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_button->setArrowType(Qt::RightArrow);
    advanced_button->setAutoRaise(true);
    advanced_button->hide();
    main->addWidget(advanced_button, 0, Qt::AlignLeft);

    // The mods and what the other targets need.
    advanced_panel = new QWidget(this);
    auto* advanced = new QVBoxLayout(advanced_panel);
    advanced->setContentsMargins(8, 0, 0, 0);
    advanced->addWidget(new QLabel(QStringLiteral("<b>Mods</b>"), advanced_panel));
    mods_area = new QScrollArea(advanced_panel);
    mods_area->setFrameShape(QFrame::NoFrame);
    mods_area->setWidgetResizable(true);
    // Without a horizontal scroll bar the mod rows take the area's width; resizeEvent calls
    // fit_mods_area again when the width changes while the panel is visible.
    mods_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* mods = new QWidget;
    mods_layout = new QVBoxLayout(mods);
    mods_layout->setContentsMargins(0, 0, 0, 0);
    mods_layout->setSpacing(6);
    mods_area->setWidget(mods);
    advanced->addWidget(mods_area);
    advanced->addWidget(small_label(
        QStringLiteral("<b>Android:</b> “Build for Android” installs the game with adb on a phone "
                       "or tablet connected by USB with USB debugging turned on. Without a device, "
                       "the APK is saved to your Downloads folder."),
        advanced_panel));
    advanced->addWidget(small_label(
        QStringLiteral("<b>Nintendo Switch:</b> needs a console that runs homebrew. Copy the .nro "
                       "file into the folder switch on the SD card and start it from the Homebrew "
                       "Menu."),
        advanced_panel));
    advanced_panel->hide();
    main->addWidget(advanced_panel);

    progress_panel = new QWidget(this);
    auto* progress = new QVBoxLayout(progress_panel);
    progress->setContentsMargins(0, 0, 0, 0);
    auto* bar_row = new QHBoxLayout;
    progress_bar = new QProgressBar(progress_panel);
    // A range of 0 to 1000 gives steps of a thousandth, and the format shows the percentage, so a
    // value of 500 reads 50 %.
    progress_bar->setRange(0, 1000);
    progress_bar->setFormat(QStringLiteral("%p %"));
    progress_bar->setTextVisible(true);
    bar_row->addWidget(progress_bar, 1);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), progress_panel);
    bar_row->addWidget(cancel_button);
    progress->addLayout(bar_row);
    auto* status_row = new QHBoxLayout;
    status_label = small_label(QString(), progress_panel);
    status_row->addWidget(status_label, 1);
    time_left_label = small_label(QString(), progress_panel);
    time_left_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status_row->addWidget(time_left_label);
    progress->addLayout(status_row);
    progress_panel->hide();
    main->addWidget(progress_panel);

    log_view = new QPlainTextEdit(this);
    log_view->setReadOnly(true);
    // Only the last 5000 lines are kept; older ones drop off the top as more output arrives.
    log_view->setMaximumBlockCount(5000);
    log_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // This minimum is also the least height that pin_size lets the log shrink to when the window
    // is resized.
    log_view->setMinimumHeight(160);
    log_view->hide();
    // Stretch factor 1: any height beyond what the other rows need goes to the log.
    main->addWidget(log_view, 1);

    auto* bottom = new QHBoxLayout;
    auto* about = flat_button(QStringLiteral("About"), this);
    connect(about, &QPushButton::clicked, this, &Window::show_about);
    bottom->addWidget(about);
    cache_button = flat_button(QStringLiteral("Clear cache"), this);
    bottom->addWidget(cache_button);
    details_button = flat_button(QStringLiteral("Show details"), this);
    details_button->hide();
    bottom->addWidget(details_button);
    bottom->addStretch();
    folder_button = new QPushButton(QStringLiteral("Show in folder"), this);
    folder_button->hide();
    bottom->addWidget(folder_button);
    play_button = new QPushButton(QStringLiteral("Play"), this);
    play_button->hide();
    bottom->addWidget(play_button);

    // "&&" shows one ampersand and keeps it from becoming a mnemonic.
    build_button = new QToolButton(this);
    build_button->setText(QStringLiteral("Build && Install"));
    build_button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    build_button->setPopupMode(QToolButton::MenuButtonPopup);
    build_button->setEnabled(false);
    build_button->setMinimumWidth(150);
    // The height is matched to the push buttons so that this tool button lines up with Play in the
    // same row.
    build_button->setMinimumHeight(play_button->sizeHint().height());
    auto* menu = new QMenu(build_button);
    // Each menu entry calls start with its own three flags; the main click of the button, wired in
    // connect_controls, uses false, true, false.
    connect(menu->addAction(QStringLiteral("Build only (save the game to a folder)…")),
            &QAction::triggered, this, [this] { start(false, false, false); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Build for Android (install on a connected device)")),
            &QAction::triggered, this, [this] { start(true, true, false); });
    connect(menu->addAction(QStringLiteral("Build Android APK only…")),
            &QAction::triggered, this, [this] { start(true, false, false); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Build for Nintendo Switch (homebrew)…")),
            &QAction::triggered, this, [this] { start(false, false, true); });
    build_button->setMenu(menu);
    bottom->addWidget(build_button);
    main->addLayout(bottom);
}

void Window::connect_controls()
{
    // A click on the button's face runs the default build; its arrow opens the menu that
    // build_layout set up.
    connect(build_button, &QToolButton::clicked, this, [this] { start(false, true, false); });
    connect(advanced_button, &QToolButton::toggled, this, &Window::on_advanced_toggled);
    connect(cancel_button, &QPushButton::clicked, this, &Window::on_cancel);
    connect(details_button, &QPushButton::clicked, this, &Window::on_details);
    connect(folder_button, &QPushButton::clicked, this, &Window::on_show_in_folder);
    connect(play_button, &QPushButton::clicked, this, &Window::on_play);
    connect(cache_button, &QPushButton::clicked, this, &Window::clear_cache);
}

void Window::set_building(bool building)
{
    // set_building shows the progress panel but never hides it, so the last bar and status stay in
    // view after a build ends.
    if (building)
        progress_panel->show();
    cancel_button->setVisible(building);
    cancel_button->setEnabled(building);
    // Building again requires that no build is running and that game_index is at least 0.
    build_button->setEnabled(!building && game_index >= 0);
    pages->setEnabled(!building);
    cache_button->setEnabled(!building);
    advanced_panel->setEnabled(!building);
    // Shown on both transitions; fit then recomputes the size for the new set of visible rows.
    details_button->show();
    fit();
}

void Window::fit()
{
    // The layout is activated first, so that adjustSize reads a size hint that already counts any
    // widget just shown or hidden; pin_size then sets the height bounds from that same layout.
    layout()->activate();
    adjustSize();
    pin_size();
}

void Window::pin_size()
{
    QLayout* rows = layout();
    rows->activate();
    setMinimumWidth(std::max(least_width, rows->totalMinimumSize().width()));

    // Word-wrapped labels make the height depend on the width, so the height is taken at the
    // current width, and never at less than the minimum width.
    int height = 0;
    if (rows->hasHeightForWidth())
        height = rows->totalHeightForWidth(std::max(width(), minimumWidth()));
    else
        height = rows->totalSizeHint().height();

    // Visibility as the layout sees it, so that the rule holds for a window
    // that is not shown yet.
    int least = height;
    int most = height;
    // Without the log the window has one exact height; with it, the log may shrink to its own
    // minimum and the window may grow without limit. Example: a total of 600, a log hint of 300
    // and a log minimum of 160 give a least height of 460.
    if (log_view->isVisibleTo(this)) {
        least = height - log_view->sizeHint().height() + log_view->minimumHeight();
        most = QWIDGETSIZE_MAX;
    }
    // Bounds that have not changed are left alone, so the calls from event and resizeEvent do
    // nothing when nothing has changed.
    if (least == minimumHeight() && most == maximumHeight())
        return;
    // Opened up first, so that a new minimum above the old maximum is taken.
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    setMinimumHeight(least);
    setMaximumHeight(most);
}

bool Window::event(QEvent* event)
{
    // The base class handles the event first; each LayoutRequest, such as one that follows a row
    // being shown or hidden, then recomputes the height bounds.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        pin_size();
    return handled;
}

void Window::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only a change of width can move the wrapped height, so a resize that changes only the height
    // skips the recomputation.
    if (event->size().width() != event->oldSize().width()) {
        if (advanced_panel->isVisible())
            fit_mods_area();
        pin_size();
    }
    if (width() < minimumWidth() || height() < minimumHeight() || height() > maximumHeight()) {
        // Not from inside the resize itself: the window system may still be
        // applying the size that we would override.
        QTimer::singleShot(0, this, [this] {
            // The height is clamped into the bounds, so with both bounds at 460 a height of 500
            // becomes 460; the width is only ever raised to the minimum.
            const int h = height() < minimumHeight() ? minimumHeight()
                                                     : std::min(height(), maximumHeight());
            resize(std::max(width(), minimumWidth()), h);
        });
    }
}

} // namespace builder
