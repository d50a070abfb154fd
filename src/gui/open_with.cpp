#include "gui/open_with.h"

#include <QFileInfo>
#include <ostream>
#include <string>

#include "pipeline/jobs.h"

QStringList files_to_open(const QStringList& arguments, std::ostream& console) {
    QStringList files;
    for (const QString& argument : arguments) {
        const QFileInfo entry(argument);
        if (entry.isFile()) {
            files.append(entry.absoluteFilePath());
        } else if (entry.isDir()) {
            for (const std::string& file :
                 vc::video_files_in(entry.absoluteFilePath().toStdString())) {
                files.append(QString::fromStdString(file));
            }
        } else {
            console << "Not opening '" << argument.toStdString() << "': there is no such file."
                    << std::endl;
        }
    }
    return files;
}
