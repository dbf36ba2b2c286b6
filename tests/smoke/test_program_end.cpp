// Once the window has gone, the program ends within 5 s whatever a driver
// does. Each row runs the program's end, as main() has it, in a child
// process of this test: the window with a device, a driver that holds the
// port's thread for good in the opening or in the flush, a close request,
// then leave_program(). Built for every platform; under Wine the device is
// the relay's COM port.
#include "application_setup.h"
#include "serial_line.h"
#include "window_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr char child_option[] = "--child";
constexpr char window_gone[] = "window gone";

// Never returns: a driver that keeps the calling thread for good.
[[noreturn]] void hold_for_good()
{
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;)
        never.wait(lock);
}

void hold_the_flush(const char *call)
{
    if (std::string_view(call) == "drain")
        hold_for_good();
}

// The child: `held` is "opening" or "flush".
int run_child(int argc, char **argv, std::string_view held)
{
    QApplication app(argc, argv);
    const bool opening = held == "opening";
    using Arrangement = WindowFixture::Arrangement;
    WindowFixture w(opening ? Arrangement::plugged_in : Arrangement::connected);
    w.root.show();
    QTimer::singleShot(0, &w.root, [&] {
        if (opening) {
            w.on_open = [] { hold_for_good(); };
            press(w.find<QPushButton>("open_button"), Press::mouse);
        } else {
            device_link::platform::watch_driver_calls(&hold_the_flush);
            w.set_text("text_to_send", u"hello"_s);
            press(w.find<QPushButton>("send_button"), Press::mouse);
        }
        // The close request, once the driver holds the thread.
        QTimer::singleShot(300ms, &w.root, [&] { w.root.close(); });
    });
    const int code = app.exec();
    w.app.reset();
    std::puts(window_gone);
    std::fflush(stdout);
    return leave_program(code);
}

} // namespace

class TestProgramEnd : public QObject {
    Q_OBJECT

private slots:
    void ends_whatever_the_driver_does_data();
    void ends_whatever_the_driver_does();
};

void TestProgramEnd::ends_whatever_the_driver_does_data()
{
    QTest::addColumn<QString>("held");
    QTest::newRow("an opening that never ends") << u"opening"_s;
    QTest::newRow("a flush that never ends") << u"flush"_s;
}

void TestProgramEnd::ends_whatever_the_driver_does()
{
    QFETCH(QString, held);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(child_option), held});
    QVERIFY2(child.waitForStarted(30'000), qPrintable(child.errorString()));
    QByteArray said;
    QElapsedTimer since_gone;
    while (!said.contains(window_gone)) {
        QVERIFY2(child.state() == QProcess::Running || child.bytesAvailable() > 0,
                 qPrintable(u"the child ended first, saying: "_s + QString::fromUtf8(said)));
        child.waitForReadyRead(1'000);
        said += child.readAll();
    }
    since_gone.start();
    QVERIFY2(child.waitForFinished(10'000), "the program was still there 10 s after its window had gone");
    const qint64 took = since_gone.elapsed();
    qInfo("the process ended %lld ms after its window had gone", took);
    QVERIFY2(took < 5'000, qPrintable(u"%1 ms"_s.arg(took)));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], child_option) == 0)
        return run_child(1, argv, argv[2]);
    QApplication app(argc, argv);
    TestProgramEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_program_end.moc"
