// The tool's own start-up, as in main.cpp, ending at the first idle moment;
// built a second time without Qt's translation, to show what loading it costs.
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
#ifdef WITHOUT_QT_TRANSLATION
    use_window_icon();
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
