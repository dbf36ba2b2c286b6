/*
 * Finds this process's descriptors on a path by resolving the links in /proc/self/fd, so it needs
 * a system that provides that directory.
 */
#include "descriptors.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

QList<int> descriptors_on(const QString &path)
{
    QList<int> fds;
    const QDir dir(u"/proc/self/fd"_s);
    // QDir::System adds device files and broken links, which Files alone leaves out.
    for (const QString &entry : dir.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(dir.filePath(entry));
        if (target == path || target == path + u" (deleted)"_s)
            fds << entry.toInt();
    }
    return fds;
}
