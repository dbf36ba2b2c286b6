// The tool's own start-up, as in main.cpp, ending at the first idle moment.
#include "first_idle.h"
#include "group_frame_style.h"
#include "main_window.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    use_group_frame_style();
    QuitAtFirstIdle quit;
    QWidget root;
    VardekApp window(&root);
    root.show();
    return app.exec();
}
