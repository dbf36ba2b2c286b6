// The floor for start-up: an empty Qt window of the tool's size.
#include "first_idle.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    QuitAtFirstIdle quit;
    QWidget root;
    root.resize(600, 500);
    root.show();
    return app.exec();
}
