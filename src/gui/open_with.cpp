/*
 * Keeps the arguments that name an existing file or folder; a relative one is resolved against the
 * current directory, and links in the path stay as they are.
 */
#include "gui/open_with.h"

#include <QFileInfo>
#include <ostream>

QStringList entries_to_open(const QStringList& arguments, std::ostream& console) {
    QStringList entries;
    for (const QString& argument : arguments) {
        const QFileInfo entry(argument);
        if (entry.isFile() || entry.isDir()) {
            entries.append(entry.absoluteFilePath());
        } else {
            console << "Not opening '" << argument.toStdString() << "': there is no such file."
                    << std::endl;
        }
    }
    return entries;
}
