#include "application_setup.h"

#include "group_frame_style.h"
#include "port_link.h"

#include <QApplication>
#include <QIconEngine>
#include <QImageReader>
#include <QLibraryInfo>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTranslator>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

#ifndef Q_OS_WIN
// Kelvaro's window icon at the sizes desktops draw a window's own icon at
// (title bars, task bars, window switchers), each read from the embedded PNG
// the first time it is asked for. The xcb platform asks for every size when
// the window is created, for _NET_WM_ICON; on Wayland only Qt's own title bar
// draws it, at one size; offscreen nothing asks.
// Larger pictures come from the desktop file's icon, the installed SVG.
class WindowIconEngine : public QIconEngine {
public:
    static constexpr std::array sizes{16, 24, 32, 48, 64};

    QIconEngine *clone() const override { return new WindowIconEngine(*this); }
    QString key() const override { return u"kelvaro-window-icon"_s; }
    bool isNull() override { return false; }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> all;
        for (const int size : sizes)
            all << QSize(size, size);
        return all;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = std::min({size.width(), size.height(), sizes.back()});
        return {side, side};
    }

    // The smallest size at least as large as asked, scaled down where it is
    // larger; never larger than asked, as QIcon promises.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        const QSize wanted = actualSize(size, mode, QIcon::Off);
        if (wanted.isEmpty())
            return {};
        const auto *fit =
            std::find_if(sizes.begin(), sizes.end(), [&](int side) { return side >= wanted.width(); });
        QPixmap pixmap = pixmap_at(size_t(fit - sizes.begin()));
        if (pixmap.size() != wanted)
            pixmap = pixmap.scaled(wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (mode == QIcon::Normal || !qApp)
            return pixmap;
        // Disabled or selected, as Qt's own icons are drawn in those modes.
        QStyleOption option;
        option.palette = QGuiApplication::palette();
        return QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device()->devicePixelRatioF();
        QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect.topLeft(), drawn);
    }

private:
    QPixmap pixmap_at(size_t index)
    {
        QPixmap &pixmap = read_[index];
        if (pixmap.isNull()) {
            QImageReader reader(u":/icons/kelvaro-%1.png"_s.arg(sizes[index]), "png");
            // Only the PNG reader is asked, not every image-format plugin first.
            reader.setAutoDetectImageFormat(false);
            pixmap = QPixmap::fromImage(reader.read());
        }
        return pixmap;
    }

    std::array<QPixmap, sizes.size()> read_;
};
#endif

} // namespace

QString qt_translations_dir()
{
#ifdef Q_OS_WIN
    // The program's own folder, never the current one.
    return QCoreApplication::applicationDirPath() + u"/translations"_s;
#else
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#endif
}

bool install_qt_translation()
{
    // Named in full, so the system's language has no say in which file is read.
    auto *translator = new QTranslator(qApp);
    if (translator->load(u"qtbase_zh_CN"_s, qt_translations_dir())
        && QCoreApplication::installTranslator(translator))
        return true;
    delete translator;
    return false;
}

void use_window_icon()
{
#ifndef Q_OS_WIN
    QApplication::setWindowIcon(QIcon(new WindowIconEngine));
#endif
}

void prepare_application()
{
    install_qt_translation();
    use_window_icon();
    use_group_frame_style();
}

int leave_program(int code)
{
    if (!device_link::PortLink::threads_end_within(std::chrono::seconds(3)))
        std::_Exit(code);
    return code;
}
