/*
 * Grabs the same group box twice, drawn once by plain Fusion and once by GroupFrameStyle over a
 * Fusion of its own, and requires the two images to be equal pixel for pixel. Each data row varies
 * the title, the check box or the title's size.
 */
#include "group_frame_style.h"

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QStyleFactory>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

class TestGroupFrameStyle : public QObject {
    Q_OBJECT

private slots:
    void draws_fusions_pixels_data();
    void draws_fusions_pixels();
};

void TestGroupFrameStyle::draws_fusions_pixels_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("checkable");
    // 0 keeps the box's default font; only the 24 of the last row is set.
    QTest::addColumn<int>("point_size");

    QTest::newRow("titled") << u"串口设置"_s << false << 0;
    QTest::newRow("untitled") << QString() << false << 0;
    QTest::newRow("checkable") << u"WIFI设置"_s << true << 0;
    QTest::newRow("checkable, untitled") << QString() << true << 0;
    QTest::newRow("large title") << u"发送数据 (GBK编码)"_s << false << 24;
}

void TestGroupFrameStyle::draws_fusions_pixels()
{
    QFETCH(QString, title);
    QFETCH(bool, checkable);
    QFETCH(int, point_size);
    if (!group_frame_style_matches_fusion)
        QSKIP("this Qt's Fusion is left to draw its own group box frames");
    // Checked before any drawing, so that a missing image is reported as such and not as a
    // difference in pixels.
    QVERIFY2(!GroupFrameStyle::read_frame_image().isNull(), "Fusion's frame image is not where it was");

    // QWidget::setStyle takes no ownership, so both styles are held here and outlive the boxes
    // that render makes and destroys.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(u"fusion"_s));
    GroupFrameStyle replica(QStyleFactory::create(u"fusion"_s));
    const auto render = [&](QStyle *style) {
        QGroupBox box(title);
        box.setStyle(style);
        box.setCheckable(checkable);
        if (point_size > 0) {
            QFont font = box.font();
            font.setPointSize(point_size);
            box.setFont(font);
        }
        box.resize(260, 140);
        return box.grab().toImage();
    };
    const QImage expected = render(fusion.get());
    const QImage actual = render(&replica);
    // Sizes first, so that a differing grab size is told apart from differing pixels.
    QCOMPARE(actual.size(), expected.size());
    QVERIFY2(actual == expected, "the frame differs from Fusion's");
}

QTEST_MAIN(TestGroupFrameStyle)
#include "test_group_frame_style.moc"
