#pragma once
// Path rules of the file tools, as the server's users write paths: lexical normalisation,
// environment variables and a leading "~", in the flavour of the target OS (Windows paths
// on a Host named "Windows", POSIX paths elsewhere). Pure text functions; only the home
// folder of a named account asks the system.
#include <string>
#include <string_view>

namespace velarix {
class Host;
}

namespace velarix::tools::paths {

// Collapses repeated separators, drops "." components and each name followed by ".."
// together with it; on Windows forward slashes become backslashes first. An empty result
// is ".".
std::string normalize(std::string_view path, bool windows);

// Replaces $NAME and ${NAME} (and %NAME% on Windows) with the variable's value from the
// Host's environment; unknown variables stay as written. On Windows "%%" and "$$" stand for
// one "%" / "$" and text between single quotes is left alone.
std::string expand_vars(std::string_view path, const Host& host, bool windows);

// Replaces a leading "~" (alone or followed by a user name) with that home folder.
std::string expand_user(std::string_view path, const Host& host, bool windows);

// Every character that is not a letter or digit (of any script) and not ".", "_" or "-"
// becomes "_" (one "_" per character).
std::string safe_name(std::string_view name);

// The last component of a path (after the last "/", or "\" on Windows).
std::string base_name(std::string_view path, bool windows);

}  // namespace velarix::tools::paths
