#pragma once

#include <QList>
#include <QString>

// The file descriptors this process holds on `path`. A terminal whose master
// has gone still counts; the system lists it with " (deleted)" after its name.
QList<int> descriptors_on(const QString &path);
