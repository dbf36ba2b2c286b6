#include "application_setup.h"

#include "group_frame_style.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

using namespace Qt::StringLiterals;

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
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 256})
        icon.addFile(u":/icons/kelvaro-%1.png"_s.arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
#endif
}

void prepare_application()
{
    install_qt_translation();
    use_window_icon();
    use_group_frame_style();
}
