#pragma once

#include <QStringList>
#include <iosfwd>

// What `arguments` (the program's command line without the program itself) ask to open, as a
// file manager's "Open with" passes them: each existing file or folder as an absolute path, in
// the order given, for the window to read as a drop. Anything else is left out with one line on
// `console` saying so.
QStringList entries_to_open(const QStringList& arguments, std::ostream& console);
