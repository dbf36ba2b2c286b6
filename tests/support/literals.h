#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QtGlobal>

#include <initializer_list>

// Bytes written as hex digits; spaces between them are allowed and ignored.
inline QByteArray hex(const char *digits)
{
    return QByteArray::fromHex(digits);
}

inline void append_code_point(QString &text, char32_t c)
{
    if (QChar::requiresSurrogates(c)) {
        text += QChar(QChar::highSurrogate(c));
        text += QChar(QChar::lowSurrogate(c));
    } else {
        text += QChar(char16_t(c));
    }
}

// Builds text code point by code point, so that lone surrogates can be written.
inline QString text_of(std::initializer_list<char32_t> code_points)
{
    QString text;
    for (const char32_t c : code_points)
        append_code_point(text, c);
    return text;
}

// The system's own text for an error number, in the brackets that set it off
// at the end of a failure description.
inline QString system_text(int error_number)
{
    return u'（' + qt_error_string(error_number) + u'）';
}
