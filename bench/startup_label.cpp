// A second floor for start-up: the bare window holding one Chinese label, so
// it pays for fontconfig, FreeType, HarfBuzz and the CJK font as the tool does.
#include "first_idle.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    QuitAtFirstIdle quit;
    QWidget root;
    root.resize(600, 500);
    auto *layout = new QVBoxLayout(&root);
    layout->addWidget(new QLabel(u"状态: 未连接"_s));
    root.show();
    return app.exec();
}
