/*
 * Draws a dashed, rounded field with a bold title and a lighter hint line below it, switching to
 * highlight colours while `highlight` is set. A mouse release, Return or Space calls `on_click`
 * when the owner has set it.
 */
#include "app/drop_area.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPen>

namespace builder {

DropArea::DropArea(QWidget* parent) : QWidget(parent)
{
    // StrongFocus lets the field take focus by Tab or click, which keyPressEvent needs to see
    // Return and Space.
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(150);
    setAccessibleName(QStringLiteral("Choose an APK"));
    setFocusPolicy(Qt::StrongFocus);
}

DropArea::~DropArea() = default;

void DropArea::mouseReleaseEvent(QMouseEvent*)
{
    if (on_click)
        on_click();
}

void DropArea::keyPressEvent(QKeyEvent* event)
{
    // The keypad's Enter is left out on purpose: Return and Space are what
    // activate a button here.
    const bool activates = event->key() == Qt::Key_Return || event->key() == Qt::Key_Space;
    // Without `on_click`, or for any other key, the event goes to QWidget as usual.
    if (activates && on_click) {
        on_click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DropArea::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QPalette& colours = palette();
    const QColor border = highlight ? colours.color(QPalette::Highlight) : colours.color(QPalette::Mid);
    const QColor fill = highlight ? colours.color(QPalette::Highlight).lighter(190)
                                  : colours.color(QPalette::Base);
    painter.setPen(QPen(border, 2.0, Qt::DashLine));
    painter.setBrush(fill);
    // Inset by 2 pixels so that the 2-pixel pen is not clipped at the edges.
    painter.drawRoundedRect(QRectF(2, 2, width() - 4, height() - 4), 10, 10, Qt::AbsoluteSize);

    // The two lines sit around the middle. At a height of 150, half is 75: the title rect runs
    // from y 0 to 78 and is aligned to its bottom, and the hint rect runs from 85 to 149 and is
    // aligned to its top.
    const int half = height() / 2;
    QFont title_font = font();
    title_font.setPointSizeF(title_font.pointSizeF() * 1.25);
    title_font.setWeight(QFont::Bold);
    painter.setFont(title_font);
    painter.setPen(colours.color(QPalette::Text));
    painter.drawText(QRect(QPoint(0, 0), QPoint(width() - 1, half + 3)),
                     Qt::AlignHCenter | Qt::AlignBottom, QStringLiteral("Drop a game's APK here"));

    painter.setFont(font());
    painter.setPen(colours.color(QPalette::PlaceholderText));
    painter.drawText(QRect(QPoint(0, half + 10), QPoint(width() - 1, 2 * half - 1)),
                     Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("or click to choose a file"));
}

} // namespace builder
