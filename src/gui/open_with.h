#pragma once

#include <QStringList>
#include <iosfwd>

// The files that `arguments` (the program's command line without the program itself) ask to
// open, as a file manager's "Open with" passes them: each existing file, and the video files
// directly in each folder but the outputs of earlier runs (one line on `console` says how many),
// in the order given. Anything else is left out with one line on `console` saying so.
QStringList files_to_open(const QStringList& arguments, std::ostream& console);
