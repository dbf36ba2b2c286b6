#include "application_setup.h"
#include "main_window.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    // The tool takes no command-line options: only the program name reaches Qt.
    int qt_argc = argc > 0 ? 1 : 0;
    prepare_process();
    QApplication app(qt_argc, argv);
    prepare_application();
    int code = 0;
    {
        QWidget root;
        VardekApp window(&root);
        root.show();
        code = app.exec();
    }
    return leave_program(code);
}
