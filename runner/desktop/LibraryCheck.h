// A plugin library judged before the loader maps it. dlopen maps the file and reads its headers
// in place: a file cut short (a copy that did not finish, a full disk) ends the process with SIGBUS
// inside the loader, so the ELF headers are checked against the file's length first.
#pragma once

#include <string>

namespace runner {

// True when `path` is a regular file holding an ELF shared library of this machine's class, byte
// order and architecture whose program headers, segments and section headers all lie inside the
// file. False with a message (without the file's name) saying what is wrong.
bool judgeSharedLibrary(const std::string &path, std::string &why);

// The file the loader is to open for a library named by the user: a name without a slash is the
// file of that name in the current folder (dlopen would search its library path for it instead).
std::string libraryFileOf(const std::string &name);

}  // namespace runner
