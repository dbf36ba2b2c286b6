#pragma once

#include <QPixmap>
#include <QProxyStyle>

// Qt versions whose Fusion draws a group box frame as GroupFrameStyle does.
constexpr bool group_frame_style_matches_fusion = QT_VERSION < QT_VERSION_CHECK(6, 5, 0);

// Fusion, drawing the same pixels, with one change in how: Fusion loads its
// group box frame image through QPixmap(fileName), and the first such load
// has QImageReader load every image-format plugin (gif, ico, jpeg) only to
// ask each whether it reads PNG. This style reads that image once with Qt's
// built-in PNG reader and lays the frame out as Fusion does.
class GroupFrameStyle : public QProxyStyle {
    Q_OBJECT

public:
    explicit GroupFrameStyle(QStyle *fusion);

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;

    // Fusion's frame image, or a null pixmap where this Qt has none.
    static QPixmap read_frame_image();

private:
    mutable QPixmap frame_;
    mutable bool frame_read_ = false;
};

// Puts GroupFrameStyle over the application's style when that is Fusion as
// GroupFrameStyle knows it; leaves any other style alone.
void use_group_frame_style();
