#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace device_link {

// Base of every failure the device link reports. The description is one line
// meant for the operator, so it is kept as Unicode text.
class LinkFailure : public std::exception {
public:
    explicit LinkFailure(QString description);

    const QString &description() const noexcept { return description_; }
    const char *what() const noexcept override { return utf8_.constData(); }

private:
    QString description_;
    QByteArray utf8_;
};

} // namespace device_link
