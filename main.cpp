#include "application_setup.h"
#include "main_window.h"
#include "port_opening.h"
#include "serial_line.h"

#include <QApplication>
#include <QWidget>

#include <cstdlib>

int main(int argc, char *argv[])
{
    // The tool takes no command-line options: only the program name reaches Qt.
    int qt_argc = argc > 0 ? 1 : 0;
    device_link::platform::prepare_process();
    QApplication app(qt_argc, argv);
    prepare_application();
    QWidget root;
    VardekApp window(&root);
    root.show();
    const int code = app.exec();
    // A port that the system has not finished opening holds a thread that
    // nothing can stop or wait for, so the program ends here, leaving the
    // system to close what that thread opened.
    if (device_link::PortOpening::unfinished() > 0)
        std::_Exit(code);
    return code;
}
