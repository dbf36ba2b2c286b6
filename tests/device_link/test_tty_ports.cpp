/*
 * Builds a small sysfs tree in a temporary directory and checks which of its ttys tty_port_names
 * reports. A data row names the ttys that are present, build_sysfs lays those out from the
 * catalogue, and the returned /dev paths are compared with the row's list, order included. The
 * last test passes a class directory that was never created and expects no value at all, as
 * distinct from an empty list.
 */
#include "serial_line.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using device_link::platform::tty_port_names;

namespace {

// One tty as sysfs shows it: its device directory, whether it hangs off a
// parent device, and the serial-core `type` attribute where there is one.
struct FakeTty {
    QString name;
    QString device_dir;
    bool has_parent;
    // Empty means that no type file is written. Of the two 8250 entries, "4\n" is expected in the
    // result and "0\n" is not.
    QByteArray type;
};

const QList<FakeTty> catalogue{
    {u"ttyUSB0"_s, u"devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0"_s, true, {}},
    // Behind a hub: "1-1.2" sorts after "1-1" component-wise, before it byte-wise.
    {u"ttyUSB1"_s, u"devices/pci0000:00/0000:00:14.0/usb1/1-1.2/1-1.2:1.0/ttyUSB1/tty/ttyUSB1"_s, true, {}},
    {u"ttyACM0"_s, u"devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0"_s, true, {}},
    {u"ttyS0"_s, u"devices/pnp0/00:04/00:04:0/00:04:0.0/tty/ttyS0"_s, true, "4\n"},
    {u"ttyS1"_s, u"devices/platform/serial8250/serial8250:0/serial8250:0.1/tty/ttyS1"_s, true, "0\n"},
    {u"rfcomm0"_s, u"devices/virtual/tty/rfcomm0"_s, false, {}},
    {u"tty1"_s, u"devices/virtual/tty/tty1"_s, false, {}},
    {u"console"_s, u"devices/virtual/tty/console"_s, false, {}},
};

bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Lays out `names` from the catalogue under root/devices and root/class/tty.
bool build_sysfs(const QString &root, const QStringList &names)
{
    // Relative paths given to mkpath start from this root, so nothing is created outside the
    // temporary directory.
    QDir base(root);
    if (!base.mkpath(u"class/tty"_s))
        return false;
    for (const FakeTty &tty : catalogue) {
        if (!names.contains(tty.name))
            continue;
        const QString dir = root + u'/' + tty.device_dir;
        if (!base.mkpath(tty.device_dir)
            || !write_file(dir + u"/uevent"_s, "MAJOR=4\nDEVNAME=" + tty.name.toLatin1() + '\n'))
            return false;
        if (!tty.type.isEmpty() && !write_file(dir + u"/type"_s, tty.type))
            return false;
        // The target is resolved from the tty's own directory: for ttyUSB0 it climbs past tty/ to
        // the port directory 1-1:1.0/ttyUSB0.
        if (tty.has_parent && !QFile::link(u"../.."_s, dir + u"/device"_s))
            return false;
        // Relative too: from class/tty, "../../" leads back to the root, so the link works
        // wherever the temporary directory lies.
        if (!QFile::link(u"../../"_s + tty.device_dir, root + u"/class/tty/"_s + tty.name))
            return false;
    }
    return true;
}

} // namespace

class TestTtyPorts : public QObject {
    Q_OBJECT

private slots:
    void lists_serial_lines_data();
    void lists_serial_lines();
    void unreadable_class_directory_gives_nothing();
};

void TestTtyPorts::lists_serial_lines_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("expected");

    QStringList everything;
    for (const FakeTty &tty : catalogue)
        everything.append(tty.name);
    // Left out of the expected list are ttyS1, whose type is 0, and the consoles tty1 and console;
    // rfcomm0 has no parent device either, yet must be listed.
    QTest::newRow("usb, acm, 8250 with and without a uart, bluetooth, consoles")
        << everything
        << QStringList{u"/dev/ttyUSB0"_s, u"/dev/ttyUSB1"_s, u"/dev/ttyACM0"_s, u"/dev/ttyS0"_s,
                       u"/dev/rfcomm0"_s};
    QTest::newRow("consoles only") << QStringList{u"tty1"_s, u"console"_s} << QStringList{};
    QTest::newRow("8250 without a uart") << QStringList{u"ttyS1"_s} << QStringList{};
    // Here class/tty exists but is empty, so the result must hold a value: an empty list.
    QTest::newRow("nothing") << QStringList{} << QStringList{};
}

void TestTtyPorts::lists_serial_lines()
{
    QFETCH(QStringList, present);
    QFETCH(QStringList, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(build_sysfs(root.path(), present));

    const std::optional<QStringList> names = tty_port_names(root.path() + u"/class/tty"_s);
    QVERIFY(names);
    QCOMPARE(*names, expected);
}

void TestTtyPorts::unreadable_class_directory_gives_nothing()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(!tty_port_names(root.path() + u"/class/tty"_s));
}

QTEST_GUILESS_MAIN(TestTtyPorts)
#include "test_tty_ports.moc"
