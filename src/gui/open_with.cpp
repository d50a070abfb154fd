#include "gui/open_with.h"

#include <QFileInfo>
#include <ostream>
#include <string>

#include "pipeline/inputs.h"

QStringList files_to_open(const QStringList& arguments, std::ostream& console) {
    QStringList files;
    std::size_t already_converted = 0;
    for (const QString& argument : arguments) {
        const QFileInfo entry(argument);
        if (entry.isFile()) {
            files.append(entry.absoluteFilePath());
        } else if (entry.isDir()) {
            const auto found = vc::videos_to_convert_in(entry.absoluteFilePath().toStdString());
            already_converted += found.already_converted;
            for (const std::string& file : found.files) {
                files.append(QString::fromStdString(file));
            }
        } else {
            console << "Not opening '" << argument.toStdString() << "': there is no such file."
                    << std::endl;
        }
    }
    if (already_converted > 0) {
        console << vc::skipped_text(already_converted) << std::endl;
    }
    return files;
}
