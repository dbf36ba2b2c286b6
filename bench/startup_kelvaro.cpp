// The tool's own start-up, as in main.cpp, ending at the first idle moment;
// built again without Qt's translation and without the window icon, to show
// what each costs.
#include "application_setup.h"
#include "first_idle.h"
#include "group_frame_style.h"
#include "main_window.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
#if defined(WITHOUT_QT_TRANSLATION) || defined(WITHOUT_WINDOW_ICON)
#ifndef WITHOUT_QT_TRANSLATION
    install_qt_translation();
#endif
#ifndef WITHOUT_WINDOW_ICON
    use_window_icon();
#endif
    use_group_frame_style();
#else
    prepare_application();
#endif
    QuitAtFirstIdle quit;
    QWidget root;
    VardekApp window(&root);
    root.show();
    return app.exec();
}
