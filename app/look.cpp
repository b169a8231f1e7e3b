#include "app/look.h"

#include <KColorScheme>
#include <KConfigGroup>
#include <KSharedConfig>

#include <QApplication>
#include <QFont>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>

#include <optional>

// Outside the namespace: Q_INIT_RESOURCE names a global function.
static void register_breeze_resources()
{
    Q_INIT_RESOURCE(breeze);
}

namespace builder {

namespace {

const char scheme_property[] = "KDE_COLOR_SCHEME_PATH";

KSharedConfigPtr kdeglobals()
{
    return KSharedConfig::openConfig(QStringLiteral("kdeglobals"), KConfig::FullConfig,
                                     QStandardPaths::GenericConfigLocation);
}

// A font description from kdeglobals; nothing when it is missing, empty or
// not one the toolkit can read.
std::optional<QFont> configured_font(const KConfigGroup& general, const char* key)
{
    const QString description = general.readEntry(key, QString());
    QFont font;
    if (description.isEmpty() || !font.fromString(description))
        return std::nullopt;
    return font;
}

} // namespace

QString color_scheme_path(Qt::ColorScheme scheme)
{
    if (kdeglobals()->hasGroup(QStringLiteral("Colors:Window")))
        return QString();
    return scheme == Qt::ColorScheme::Dark ? QStringLiteral(":/breeze/BreezeDark.colors")
                                           : QStringLiteral(":/breeze/BreezeLight.colors");
}

void apply_color_scheme(QApplication& application)
{
    const QString path = color_scheme_path(QGuiApplication::styleHints()->colorScheme());
    // The style and KColorScheme read the property, so it comes first.
    application.setProperty(scheme_property, path);
    // A compiled-in scheme stands alone: the user's kdeglobals must not
    // patch single colours into it.
    const KSharedConfigPtr config = path.isEmpty()
        ? kdeglobals()
        : KSharedConfig::openConfig(path, KConfig::SimpleConfig);
    QApplication::setPalette(KColorScheme::createApplicationPalette(config));
}

void use_breeze(QApplication& application)
{
    register_breeze_resources();

    const KConfigGroup general(kdeglobals(), QStringLiteral("General"));
    if (const auto font = configured_font(general, "font"))
        QApplication::setFont(*font);

    apply_color_scheme(application);

    // The Breeze style is a plugin of the toolkit; without it the platform's
    // default style stays.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Breeze")))
        QApplication::setStyle(style);
    // After the style: installing a style fills the per-class fonts anew
    // from the platform, which would drop a menu font set before it.
    if (const auto font = configured_font(general, "menuFont"))
        QApplication::setFont(*font, "QMenu");

    QObject::connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged,
                     &application, [&application] { apply_color_scheme(application); });
}

} // namespace builder
