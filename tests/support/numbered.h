#pragma once

#include <QByteArray>
#include <QtGlobal>

// "line 0; line 1; ..." cut to `size` bytes, so that order and gaps show;
// the last byte is an 'x', so that no white space ends it.
inline QByteArray numbered(qsizetype size)
{
    QByteArray bytes;
    for (int i = 0; bytes.size() < size; ++i)
        bytes += "line " + QByteArray::number(i) + "; ";
    bytes.truncate(size);
    if (!bytes.isEmpty())
        bytes.back() = 'x';
    return bytes;
}
