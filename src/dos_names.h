// Names as a DOS user types them. DOS matches a file's name without regard
// to letter case, and DOS programs name their files in upper case: a sysop
// types "activity.log" for the board's ACTIVITY.LOG. This host's names are
// exact, so a path is first looked up the way DOS would find it.
#ifndef KADROVEN_DOS_NAMES_H
#define KADROVEN_DOS_NAMES_H

#include <string>
#include <string_view>

// Whether two names differ at most in the letter case of ASCII letters
// ("a" to "z" against "A" to "Z"); every other byte must be equal.
bool same_but_case(std::string_view a, std::string_view b);

// The path as found: the path's components are walked from its start (the
// root for a path with a leading "/", else the current directory); each
// one that names an entry of its directory as given stays as it is. One
// that names none is replaced by the one entry of that directory whose
// name differs from it only in letter case (same_but_case). There is no
// such entry to use when the directory has none or two or more, or when
// the one it has stands in a sticky directory that others may write and
// belongs neither to the user the process runs as nor to the directory's
// owner (someone else may have planted it there). From the first
// component that is not found that way on, the rest of the path stays as
// given. "", ".", ".." and the empty components of "//" or of a trailing
// "/" stay as they are.
//
// Nothing is opened for more than reading a directory, and nothing is
// changed; a directory that cannot be read counts as one without such an
// entry. What is found is only a name: opening it is judged by the rules
// for links and owners of whoever opens it, and messages go on naming the
// path as given.
std::string path_as_found(const std::string &path);

#endif
