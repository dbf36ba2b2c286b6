// What the program sets up before its window: Qt's own texts in Chinese, read
// from where the program finds them whatever the system's language (CMake
// runs this with another language set), and Kelvaro's icon on the window.
// Built for every platform; under Wine the icon is the one Windows shows for
// the running window, against the program's icon resource, which this test
// carries too.
#include "application_setup.h"
#include "main_window.h"
#include "window_controls.h"
#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#endif

using namespace Qt::StringLiterals;

namespace {

// Catches the first popup of type T that shows, hands it to `look` and closes it.
template <class T> class CatchShow : public QObject {
public:
    explicit CatchShow(std::function<void(T *)> look) : look_(std::move(look))
    {
        qApp->installEventFilter(this);
    }
    ~CatchShow() override { qApp->removeEventFilter(this); }
    bool caught = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && !caught) {
            if (auto *shown = qobject_cast<T *>(watched)) {
                caught = true;
                look_(shown);
                // After the show has run its course, so a modal box's loop ends.
                QMetaObject::invokeMethod(
                    shown, [shown] { shown->close(); }, Qt::QueuedConnection);
            }
        }
        return false;
    }

private:
    std::function<void(T *)> look_;
};

// The menu's entries without their accelerator marks and shortcuts.
QStringList entries_of(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text().section(u'\t', 0, 0);
    }
    return texts;
}

#ifdef Q_OS_WIN
// The icon's pixels drawn at size x size, as 32-bit BGRA.
QImage drawn(HICON icon, int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) {
        DeleteDC(dc);
        return {};
    }
    HGDIOBJ old = SelectObject(dc, bitmap);
    DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    GdiFlush();
    std::memcpy(image.bits(), bits, std::size_t(size) * size * 4);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return image;
}

// The program's icon at size x size: the first icon among its resources, whatever its name.
HICON own_icon(int size)
{
    struct Found {
        int size;
        HICON icon = nullptr;
    } found{size};
    EnumResourceNamesW(
        nullptr, RT_GROUP_ICON,
        [](HMODULE module, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
            auto *f = reinterpret_cast<Found *>(param);
            f->icon = static_cast<HICON>(LoadImageW(module, name, IMAGE_ICON, f->size, f->size, 0));
            return FALSE;
        },
        reinterpret_cast<LONG_PTR>(&found));
    return found.icon;
}

// Mean difference per channel, 0 to 255.
double mean_difference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return 255;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q))
                + std::abs(qBlue(p) - qBlue(q)) + std::abs(qAlpha(p) - qAlpha(q));
        }
    }
    return sum / (4.0 * a.width() * a.height());
}
#endif

} // namespace

class TestApplicationSetup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void box_button_reads_queding_data();
    void box_button_reads_queding();
    void context_menus_are_chinese_data();
    void context_menus_are_chinese();
    void window_shows_kelvaros_icon();
};

void TestApplicationSetup::initTestCase()
{
    // As main() does before it builds the window.
    prepare_application();
    QVERIFY2(QFile::exists(qt_translations_dir() + u"/qtbase_zh_CN.qm"_s), qPrintable(qt_translations_dir()));
}

void TestApplicationSetup::box_button_reads_queding_data()
{
    QTest::addColumn<MessageKind>("kind");
    QTest::newRow("error") << MessageKind::error;
    QTest::newRow("warning") << MessageKind::warning;
    QTest::newRow("info") << MessageKind::info;
}

// The real box the handlers show, not the tests' seam.
void TestApplicationSetup::box_button_reads_queding()
{
    QFETCH(MessageKind, kind);
    QWidget parent;
    parent.show();
    QStringList buttons;
    CatchShow<QMessageBox> shown([&](QMessageBox *box) {
        for (const QAbstractButton *button : box->findChild<QDialogButtonBox *>()->buttons())
            buttons << button->text();
    });
    show_message_box(&parent, kind, u"成功"_s, u"串口 COM3 已打开。"_s);
    QVERIFY(shown.caught);
    QCOMPARE(buttons, QStringList{u"确定"_s});
}

void TestApplicationSetup::context_menus_are_chinese_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QStringList>("entries");
    const QStringList editing{u"撤消(&U)"_s, u"重做(&R)"_s, u"剪切(&T)"_s, u"复制(&C)"_s,
                              u"粘贴(&P)"_s, u"删除"_s,     u"全选"_s};
    using enum WindowControl::Kind;
    for (const WindowControl &control : window_controls_of({entry, masked_entry, text_box}))
        QTest::addRow("%s", control.name) << control.object_name() << editing;
}

// A right click on the window's own control, as the operator makes it.
void TestApplicationSetup::context_menus_are_chinese()
{
    QFETCH(QString, control);
    QFETCH(QStringList, entries);
    WindowFixture w(WindowFixture::Arrangement::at_start);
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
    auto *widget = w.root.findChild<QWidget *>(control);
    QVERIFY(widget);
    w.set_text(control.toLatin1().constData(), u"abc"_s);
    if (auto *box = qobject_cast<QPlainTextEdit *>(widget))
        widget = box->viewport();
    QStringList seen;
    CatchShow<QMenu> shown([&](QMenu *menu) { seen = entries_of(menu); });
    const QPoint at = widget->rect().center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &click);
    w.await("the context menu", [&] { return shown.caught; });
    QCOMPARE(seen, entries);
}

void TestApplicationSetup::window_shows_kelvaros_icon()
{
    WindowFixture w(WindowFixture::Arrangement::at_start);
    w.root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.root));
#ifdef Q_OS_WIN
    // What Windows shows for the window: the icon it was given, else its
    // class's, which Qt takes from the program's resource.
    const auto hwnd = reinterpret_cast<HWND>(w.root.winId());
    const auto shown_icon = [hwnd](WPARAM which, int index) {
        auto icon = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, which, 0));
        return icon ? icon : reinterpret_cast<HICON>(GetClassLongPtrW(hwnd, index));
    };
    for (const auto &[which, index, size] :
         {std::tuple{ICON_BIG, GCLP_HICON, 32}, {ICON_SMALL, GCLP_HICONSM, 16}}) {
        HICON own = own_icon(size);
        QVERIFY(own);
        const QImage expected = drawn(own, size);
        DestroyIcon(own);
        const double difference = mean_difference(drawn(shown_icon(which, index), size), expected);
        QVERIFY2(difference < 8,
                 qPrintable(u"%1 px: %2/255 from Kelvaro's icon"_s.arg(size).arg(difference)));
    }
#else
    // The sizes the platform is offered (xcb sends each in _NET_WM_ICON), each
    // Kelvaro's own picture; between them and above them, never larger than asked.
    const QIcon icon = w.root.windowIcon();
    QVERIFY(!icon.isNull());
    const QList<int> sizes{16, 24, 32, 48, 64};
    QList<QSize> offered;
    for (const int size : sizes)
        offered << QSize(size, size);
    QCOMPARE(icon.availableSizes(), offered);
    for (const int size : sizes) {
        const QImage own(u":/icons/kelvaro-%1.png"_s.arg(size));
        QVERIFY(!own.isNull());
        QCOMPARE(icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 own.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    for (const auto &[asked, given] : {std::pair{20, 20}, {40, 40}, {256, 64}, {0, 0}})
        QCOMPARE(icon.pixmap(asked).size(), QSize(given, given));
    QCOMPARE(icon.actualSize(QSize(256, 256)), QSize(64, 64));
#endif
}

QTEST_MAIN(TestApplicationSetup)
#include "test_application_setup.moc"
