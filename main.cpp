#include "application_setup.h"
#include "main_window.h"
#include "port_link.h"

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdlib>

namespace {

// How long the program waits, once the window has gone, for the ports'
// threads to close them.
constexpr std::chrono::seconds ports_close_within{3};

} // namespace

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
    // A thread that a driver holds (an opening that never ends, a send it
    // ignores every cancel of) cannot be stopped or waited for: the program
    // ends without it, and without the static destructors it may be inside
    // of, leaving the system to close what it holds.
    if (!device_link::PortLink::threads_end_within(ports_close_within))
        std::_Exit(code);
    return code;
}
