/*
 * Draws group box frames from an image kept after its first read, and leaves other primitives to
 * the wrapped style. use_group_frame_style installs the style if the Qt version and the current
 * style fit. Painting then reaches drawPrimitive, which falls back to the wrapped style when there
 * is no image.
 */
#include "group_frame_style.h"

#include <QApplication>
#include <QGroupBox>
#include <QImageReader>
#include <QStyleOption>
#include <qdrawutil.h>

#include <algorithm>

using namespace Qt::StringLiterals;

GroupFrameStyle::GroupFrameStyle(QStyle *fusion) : QProxyStyle(fusion) {}

QPixmap GroupFrameStyle::read_frame_image()
{
    QImageReader reader(u":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png"_s, "png");
    // Without detection only the named format's reader is asked, not every plugin first.
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

void GroupFrameStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                    const QWidget *widget) const
{
    if (element == PE_FrameGroupBox) {
        // A flag apart from the pixmap, so that a failed read, which leaves frame_ null, is not
        // tried again at each paint.
        if (!frame_read_) {
            frame_ = read_frame_image();
            frame_read_ = true;
        }
        if (!frame_.isNull()) {
            // The frame starts 3 pixels below the title line, which an
            // untitled box that cannot be checked does not have.
            const auto *box = qobject_cast<const QGroupBox *>(widget);
            // Without a QGroupBox to ask, a title line is assumed.
            const bool title_line = !box || box->isCheckable() || !box->title().isEmpty();
            const int title_height = title_line
                ? std::max(baseStyle()->pixelMetric(PM_ExclusiveIndicatorHeight),
                           option->fontMetrics.height())
                : 0;
            // With an indicator of 14 and a font height of 17 the top moves down by 20, without a
            // title line by 3.
            qDrawBorderPixmap(painter, option->rect.adjusted(0, title_height + 3, 0, 0), QMargins(6, 6, 6, 6),
                              frame_);
            return;
        }
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void use_group_frame_style()
{
    if constexpr (!group_frame_style_matches_fusion)
        return;
    QStyle *current = QApplication::style();
    // QProxyStyle takes ownership of the current style, which therefore lives on as its base.
    if (current->name().compare(u"fusion"_s, Qt::CaseInsensitive) == 0)
        QApplication::setStyle(new GroupFrameStyle(current));
}
