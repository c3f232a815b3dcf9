/*
 * Keeps a run's files in a temporary folder inside the output folder and clears it away on normal,
 * early and signalled ends. Staging::create makes the folder and copies its path into a static
 * buffer, because the exit and signal handlers cannot reach the object. publish renames finished
 * files into place, and remove, which the destructor also calls, deletes the rest. The buffer
 * holds one path, so the handlers cover the folder created last.
 */
#include "Staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runner {
namespace {

// mkdtemp replaces the six X with a unique ending.
const char kStagingTemplate[] = "/.orvalis-run-XXXXXX";
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The folder to remove at exit or on a signal; empty when there is none.
char gStagingFolder[PATH_MAX] = {};
bool gHandlersInstalled = false;

// Mirrors the record getdents64 fills in, so field order and sizes must not change. The name runs
// on past its one declared element, up to `length`.
struct LinuxDirent64 {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Removes a flat folder and its files with system calls only, so that a signal handler may use it.
void removeFolderNow(const char *folder) {
  if (folder[0] == '\0') return;
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    for (;;) {
      // opendir and readdir may allocate memory, which a signal handler must not do. Zero means
      // the end and a negative value an error; both stop the loop.
      long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const LinuxDirent64 *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + at);
        const char *name = entry->name;
        // Skips "." and ".." but not other names with a leading dot. With flag 0 subfolders are
        // not removed, hence the need for a flat folder.
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) ::unlinkat(fd, name, 0);
        at += entry->length;
      }
    }
    ::close(fd);
  }
  ::rmdir(folder);
}

void removeAtExit() {
  removeFolderNow(gStagingFolder);
  gStagingFolder[0] = '\0';
}

// After the cleanup the default action is restored and the signal raised again, so the parent
// process sees a death by that signal.
void removeOnSignal(int signalNumber) {
  removeFolderNow(gStagingFolder);
  gStagingFolder[0] = '\0';
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

// Runs once per process, however many Staging objects are created.
void installHandlers() {
  if (gHandlersInstalled) return;
  gHandlersInstalled = true;
  std::atexit(removeAtExit);
  for (int s : kCleanupSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removeOnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace

bool makeFolders(const std::string &folder, const std::string &named, std::string &error) {
  std::string partial;
  std::size_t at = 0;
  // Walks the path one prefix at a time: "/a/b" tries "/a", then "/a/b". The empty prefix before a
  // leading slash is skipped.
  while (at <= folder.size()) {
    std::size_t slash = folder.find('/', at);
    if (slash == std::string::npos) slash = folder.size();
    partial = folder.substr(0, slash);
    at = slash + 1;
    if (partial.empty()) continue;
    struct stat info;
    if (::stat(partial.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        error = "--out '" + named + "': " + (partial == folder ? std::string("a file, not a folder")
                                                                : "'" + partial + "' is a file, not a folder");
        return false;
      }
      continue;
    }
    // EEXIST is accepted because another process may create the folder between stat and mkdir.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "--out '" + named + "': cannot create '" + partial + "': " + std::strerror(errno);
      return false;
    }
  }
  // Creating entries in a folder takes both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = "--out '" + named + "': the folder cannot be written";
    return false;
  }
  return true;
}

// Tries the whole path, then its folder with the name appended, then the current folder. A new
// "a.nii" in /data becomes "/data/a.nii".
std::string absolutePath(const std::string &path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::realpath(folder.c_str(), resolved) != nullptr) {
    std::string base = resolved;
    return base == "/" ? base + name : base + "/" + name;
  }
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

Staging::~Staging() { remove(); }

bool Staging::create(const std::string &outFolder, std::string &error) {
  std::string pattern = outFolder + kStagingTemplate;
  // The extra one is the terminator. A path cut short in the buffer would make the handlers act on
  // the wrong folder.
  if (pattern.size() + 1 > sizeof gStagingFolder) {
    error = "--out '" + outFolder + "': the folder's name is too long";
    return false;
  }
  // mkdtemp writes the final name into its argument, so it needs a modifiable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    error = "--out '" + outFolder + "': cannot create a working folder in it: " + std::strerror(errno);
    return false;
  }
  folder_ = buffer.data();
  installHandlers();
  std::snprintf(gStagingFolder, sizeof gStagingFolder, "%s", folder_.c_str());
  return true;
}

bool Staging::publish(const std::vector<std::string> &names, const std::string &outFolder, std::string &error) {
  std::vector<std::string> moved;
  for (const std::string &name : names) {
    std::string target = outFolder + "/" + name;
    if (std::rename(pathOf(name).c_str(), target.c_str()) != 0) {
      error = "'" + target + "': cannot be written: " + std::strerror(errno);
      for (const std::string &done : moved) std::remove(done.c_str());
      return false;
    }
    moved.push_back(target);
  }
  return true;
}

void Staging::remove() {
  // Makes a second call harmless, as when the destructor follows an explicit remove.
  if (folder_.empty()) return;
  removeFolderNow(folder_.c_str());
  // Leaves the buffer alone when it names another object's folder.
  if (folder_ == gStagingFolder) gStagingFolder[0] = '\0';
  folder_.clear();
}

}  // namespace runner
