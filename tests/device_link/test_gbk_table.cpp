#include "gbk_from_iconv.h"
#include "gbk_table.h"

#include <QString>
#include <QTest>

#include <cstdint>
#include <vector>

using namespace Qt::StringLiterals;

class TestGbkTable : public QObject {
    Q_OBJECT

private slots:
    void pinned_table_matches_iconv();
};

void TestGbkTable::pinned_table_matches_iconv()
{
    const std::vector<std::uint16_t> derived = test_support::gbk_codes_from_iconv();
    QVERIFY2(!derived.empty(), "glibc has no GBK converter here");

    qsizetype differing = 0;
    QString first;
    for (char32_t c = 0; c < 0x10000; ++c) {
        const std::uint16_t pinned = device_link::gbk::code_of(char16_t(c));
        if (pinned == derived[c])
            continue;
        if (differing++ == 0)
            first = u"U+%1: pinned %2, iconv %3"_s.arg(QString::number(c, 16).toUpper(),
                                                       QString::number(pinned, 16).toUpper(),
                                                       QString::number(derived[c], 16).toUpper());
    }
    QVERIFY2(differing == 0,
             qPrintable(u"%1 entries differ, the first %2; regenerate gbk_table.h"_s.arg(
                 QString::number(differing), first)));
}

QTEST_GUILESS_MAIN(TestGbkTable)
#include "test_gbk_table.moc"
