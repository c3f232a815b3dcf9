#include "Staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace runner {
namespace {

const char kStagingPrefix[] = ".orvalis-run-";
const char kStagingTemplate[] = "/.orvalis-run-XXXXXX";
const char kJournalFile[] = ".publishing";
const char kPreviousPrefix[] = ".previous-";
// Signals whose default ends the process: the working folder goes with it.
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// The folder to remove at exit or on a signal; empty when there is none.
char gStagingFolder[PATH_MAX] = {};
bool gHandlersInstalled = false;
volatile sig_atomic_t gFileSizeLimit = 0;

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
      long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const LinuxDirent64 *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + at);
        const char *name = entry->name;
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

void removeOnSignal(int signalNumber) {
  removeFolderNow(gStagingFolder);
  gStagingFolder[0] = '\0';
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

// A write past the file size limit: noted, and the write itself fails (EFBIG) and is reported.
void noteFileSizeLimit(int) { gFileSizeLimit = 1; }

bool ignoredAtStart(int signalNumber) {
  struct sigaction current;
  return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Only signals that were not ignored when the process started get a handler: a run under nohup
// or in a background job keeps ignoring what it was told to ignore.
void installHandlers() {
  if (gHandlersInstalled) return;
  gHandlersInstalled = true;
  std::atexit(removeAtExit);
  for (int s : kCleanupSignals) {
    if (ignoredAtStart(s)) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removeOnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
  if (!ignoredAtStart(SIGXFSZ)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = noteFileSizeLimit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
  }
}

// Holds the cleanup signals while the output folder changes hands; they arrive afterwards.
class SignalHold {
 public:
  SignalHold() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : kCleanupSignals) sigaddset(&held, s);
    ::sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~SignalHold() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalHold(const SignalHold &) = delete;
  SignalHold &operator=(const SignalHold &) = delete;

 private:
  sigset_t saved_;
};

std::string joinedPath(const std::string &folder, const std::string &name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// One file of a set being published: a new result put in place (over an earlier one, or where
// there was none), or an earlier result of the map that the new set lacks, removed.
enum class Change { New, Replaces, Retires };

struct Placement {
  Change change = Change::New;
  std::string name, staged, target, previous;
  bool hadPrevious = false;
  dev_t device = 0;  // the staged file's identity, which it keeps when renamed
  ino_t inode = 0;
};

bool sameFile(const std::string &path, dev_t device, ino_t inode) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

bool writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// fsync of a file or folder by name; false (errno set) when it cannot be opened or synced.
bool syncPath(const std::string &path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 && ok) return false;
  errno = saved;
  return ok;
}

// A byte copy where a hard link cannot be made (file systems without them, files of others).
bool copyFile(const std::string &from, const std::string &to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!writeAll(out, buffer, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// Puts one placed file back: the earlier file where there was one, else nothing of this run.
// True when the folder holds what it held before this file's change.
bool putBack(const Placement &p) {
  if (p.hadPrevious) return ::rename(p.previous.c_str(), p.target.c_str()) == 0;
  if (sameFile(p.target, p.device, p.inode)) return ::unlink(p.target.c_str()) == 0;
  return true;
}

PublishingObserver gObserver = nullptr;

void observe(int step) {
  if (gObserver != nullptr) gObserver(step);
}

// The journal: a first line naming the format, then one entry per file, each "KIND DEVICE INODE
// KEPT LENGTH NAME\n" with the name's LENGTH bytes taken as they are, so that a name may hold any
// byte a file name can (a newline, spaces, bytes that are not UTF-8). KIND is N (a new file where
// there was none), R (a new file over an earlier one, kept as ".previous-KEPT") or D (an earlier
// file removed, kept the same way). Journals of earlier versions (lines "HAD DEVICE INODE NAME",
// the earlier file kept as ".previous-NAME") are still read.
const char kJournalHeading[] = "orvalis-publishing 2\n";

char changeLetter(Change change) { return change == Change::New ? 'N' : change == Change::Replaces ? 'R' : 'D'; }

std::string keptName(std::size_t index) { return std::string(kPreviousPrefix) + std::to_string(index); }

bool plainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= NAME_MAX;
}

}  // namespace

std::string publishingJournalText(const std::vector<JournalEntry> &entries) {
  std::string text = kJournalHeading;
  for (const JournalEntry &e : entries) {
    text += e.kind;
    text += " " + std::to_string(e.device) + " " + std::to_string(e.inode) + " " + std::to_string(e.kept) + " " +
            std::to_string(e.name.size()) + " " + e.name + "\n";
  }
  return text;
}

bool parsePublishingJournal(const std::string &text, std::vector<JournalEntry> &entries) {
  entries.clear();
  const std::size_t heading = std::strlen(kJournalHeading);
  if (text.compare(0, heading, kJournalHeading) != 0) {
    // An earlier version's journal: one line per file, the name to the end of the line.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      int hadPrevious = 0;
      JournalEntry e;
      if (!(fields >> hadPrevious >> e.device >> e.inode)) return false;
      std::string name;
      std::getline(fields, name);
      if (name.size() < 2 || name[0] != ' ') return false;
      e.name = name.substr(1);
      e.kind = hadPrevious != 0 ? 'R' : 'N';
      e.kept = JournalEntry::kKeptByName;
      if (!plainName(e.name)) return false;
      entries.push_back(e);
    }
    return true;
  }
  std::size_t at = heading;
  auto number = [&text, &at](unsigned long long &value) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; at++) {
      if (value > (~0ull - 9) / 10) return false;
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    if (at >= text.size() || text[at] != ' ') return false;
    at++;
    return true;
  };
  while (at < text.size()) {
    JournalEntry e;
    e.kind = text[at];
    if ((e.kind != 'N' && e.kind != 'R' && e.kind != 'D') || at + 1 >= text.size() || text[at + 1] != ' ') return false;
    at += 2;
    unsigned long long length = 0;
    if (!number(e.device) || !number(e.inode) || !number(e.kept) || !number(length)) return false;
    if (length > NAME_MAX || at + length + 1 > text.size() || text[at + length] != '\n') return false;
    e.name = text.substr(at, length);
    at += length + 1;
    if (!plainName(e.name)) return false;
    entries.push_back(e);
  }
  return true;
}

void setPublishingObserver(PublishingObserver observer) { gObserver = observer; }

namespace {

bool writeJournal(const std::string &path, const std::vector<Placement> &placements) {
  std::vector<JournalEntry> entries;
  for (std::size_t k = 0; k < placements.size(); k++) {
    const Placement &p = placements[k];
    JournalEntry e;
    e.kind = changeLetter(p.change);
    e.device = static_cast<unsigned long long>(p.device);
    e.inode = static_cast<unsigned long long>(p.inode);
    e.kept = k;
    e.name = p.name;
    entries.push_back(e);
  }
  const std::string text = publishingJournalText(entries);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) errno = saved;
  return ok;
}

std::string fileText(const std::string &path, bool &read) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  read = !in.bad() && static_cast<bool>(in.is_open());
  return text.str();
}

// The earlier results of a run that died while publishing, put back from its journal; false
// when the journal cannot be read or a file cannot be put back (the dead run's folder, which holds
// the kept files, must then stay).
bool replayJournal(const std::string &folder, const std::string &outFolder) {
  bool read = false;
  const std::string text = fileText(folder + "/" + kJournalFile, read);
  std::vector<JournalEntry> entries;
  if (!read || !parsePublishingJournal(text, entries)) return false;
  bool whole = true;
  for (const JournalEntry &e : entries) {
    Placement p;
    p.name = e.name;
    p.change = e.kind == 'N' ? Change::New : e.kind == 'R' ? Change::Replaces : Change::Retires;
    p.target = joinedPath(outFolder, e.name);
    p.previous = folder + "/" + (e.kept == JournalEntry::kKeptByName ? kPreviousPrefix + e.name : keptName(e.kept));
    p.hadPrevious = p.change != Change::New;
    p.device = static_cast<dev_t>(e.device);
    p.inode = static_cast<ino_t>(e.inode);
    if (p.hadPrevious) {
      struct stat info;
      // The journal is written once every earlier file is kept: a kept file that is missing was
      // put back already (a replay cut short).
      if (::lstat(p.previous.c_str(), &info) != 0) continue;
    }
    if (!putBack(p)) whole = false;
  }
  if (!syncPath(outFolder, true)) whole = false;  // the earlier names on disk before the kept files go
  return whole;
}

}  // namespace

bool makeFolders(const std::string &folder, const std::string &named, std::string &error,
                 std::vector<std::string> *created) {
  std::string partial;
  std::size_t at = 0;
  while (at <= folder.size()) {
    std::size_t slash = folder.find('/', at);
    if (slash == std::string::npos) slash = folder.size();
    partial = folder.substr(0, slash);
    at = slash + 1;
    if (partial.empty()) continue;
    struct stat info;
    if (::stat(partial.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        error = "--out '" + named + "': " +
                (partial == folder ? std::string("a file, not a folder") : "'" + partial + "' is a file, not a folder");
        return false;
      }
      continue;
    }
    if (::mkdir(partial.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      error = "--out '" + named + "': cannot create '" + partial + "': " + std::strerror(errno);
      return false;
    }
    if (created != nullptr) created->push_back(partial);
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = "--out '" + named + "': the folder cannot be written";
    return false;
  }
  return true;
}

void removeCreatedFolders(const std::vector<std::string> &created) {
  for (auto folder = created.rbegin(); folder != created.rend(); ++folder) ::rmdir(folder->c_str());
}

bool fileSizeLimitReached() { return gFileSizeLimit != 0; }

bool closeChecked(std::FILE *&file, std::string &why) {
  if (file == nullptr) return true;
  const bool flushed = std::fflush(file) == 0;
  int reason = flushed ? 0 : errno;  // an earlier failed write leaves only the error flag
  bool ok = flushed && !std::ferror(file);
  if (ok && ::fsync(::fileno(file)) != 0 && errno != EINVAL && errno != EROFS) {
    ok = false;
    reason = errno;
  }
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  file = nullptr;
  if (!ok) why = reason != 0 ? std::strerror(reason) : "a write failed";
  return ok;
}

void installSignalHandling() { installHandlers(); }

OutputLock::~OutputLock() { release(); }

void OutputLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets go of the lock
  fd_ = -1;
}

bool OutputLock::acquire(const std::string &outFolder, bool wait, std::FILE *notices, std::string &error) {
  release();
  int fd = ::open(outFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "--out '" + outFolder + "': cannot be opened: " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      // A file system without locks: the run goes on as before, unserialised.
      if (notices != nullptr)
        std::fprintf(notices,
                     "orvalis-run: warning: --out '%s': the folder cannot be locked (%s); another run into "
                     "it at the same time could replace these results\n",
                     outFolder.c_str(), std::strerror(errno));
      fd_ = fd;
      return true;
    }
    if (!wait) {
      error = "--out '" + outFolder +
              "': another orvalis-run is writing results into this folder; try again when it is done, or leave out "
              "--no-wait to wait for it";
      ::close(fd);
      return false;
    }
    if (notices != nullptr) {
      std::fprintf(notices, "orvalis-run: waiting for another orvalis-run writing into '%s' to finish\n",
                   outFolder.c_str());
      std::fflush(notices);
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = "--out '" + outFolder + "': cannot be locked: " + std::strerror(errno);
        ::close(fd);
        return false;
      }
    }
  }
  fd_ = fd;
  return true;
}

std::vector<std::string> cleanLeftovers(const std::string &outFolder) {
  std::vector<std::string> cleaned;
  DIR *dir = ::opendir(outFolder.c_str());
  if (dir == nullptr) return cleaned;
  std::vector<std::string> names;
  const std::size_t prefix = std::strlen(kStagingPrefix);
  while (const dirent *entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() == prefix + 6 && name.compare(0, prefix, kStagingPrefix) == 0) names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string &name : names) {
    const std::string folder = joinedPath(outFolder, name);
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const int hold = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (hold < 0) continue;
    if (::flock(hold, LOCK_EX | LOCK_NB) != 0) {  // a run still at work
      ::close(hold);
      continue;
    }
    struct stat journal;
    const bool publishing = ::lstat((folder + "/" + kJournalFile).c_str(), &journal) == 0;
    if (publishing && !replayJournal(folder, outFolder)) {
      // What could not be put back is still in the folder: it stays for the user to see.
      ::close(hold);
      cleaned.push_back(quoted(folder) +
                        ": a run that ended while publishing left this working folder, and its earlier results could "
                        "not all be put back; they are kept in it (files .previous-*, listed in .publishing)");
      continue;
    }
    removeFolderNow(folder.c_str());
    ::close(hold);
    cleaned.push_back(quoted(folder) + ": the working folder of a run that did not finish, removed" +
                      (publishing ? " (it ended while publishing; the earlier results were put back)" : ""));
  }
  return cleaned;
}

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
  if (pattern.size() + 1 > sizeof gStagingFolder) {
    error = "--out '" + outFolder + "': the folder's name is too long";
    return false;
  }
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    error = "--out '" + outFolder + "': cannot create a working folder in it: " + std::strerror(errno);
    return false;
  }
  folder_ = buffer.data();
  holdFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (holdFd_ >= 0) ::flock(holdFd_, LOCK_EX);  // fresh: nobody else can hold it yet
  installHandlers();
  std::snprintf(gStagingFolder, sizeof gStagingFolder, "%s", folder_.c_str());
  return true;
}

bool Staging::cutShort(const std::string &name) const {
  if (gFileSizeLimit != 0) return true;
  struct rlimit limit;
  struct stat info;
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         ::lstat(pathOf(name).c_str(), &info) == 0 && static_cast<rlim_t>(info.st_size) >= limit.rlim_cur;
}

bool Staging::checkComplete(const std::vector<std::string> &names, const std::string &outFolder,
                            std::string &error) const {
  for (const std::string &name : names) {
    struct stat info;
    const std::string target = quoted(joinedPath(outFolder, name));
    if (::lstat(pathOf(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      error = target + ": was not written";
      return false;
    }
    if (cutShort(name)) {
      error = target + ": cut short by the file size limit (ulimit -f)";
      return false;
    }
  }
  return true;
}

bool Staging::publish(const std::vector<std::string> &names, const std::string &outFolder, std::string &error,
                      const std::vector<std::string> &retired) {
  SignalHold hold;
  std::vector<Placement> placements;
  auto dropKept = [&placements]() {
    for (const Placement &p : placements)
      if (p.hadPrevious) ::unlink(p.previous.c_str());
  };
  auto keep = [this, &placements](Placement &p) {
    p.previous = pathOf(keptName(placements.size()));
    if (::link(p.target.c_str(), p.previous.c_str()) != 0 && !copyFile(p.target, p.previous)) return false;
    p.hadPrevious = true;
    return true;
  };
  for (const std::string &name : names) {
    Placement p;
    p.name = name;
    p.staged = pathOf(name);
    p.target = joinedPath(outFolder, name);
    struct stat info;
    if (::lstat(p.staged.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      error = quoted(p.target) + ": was not written";
      dropKept();
      return false;
    }
    p.device = info.st_dev;
    p.inode = info.st_ino;
    if (::lstat(p.target.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) {
        error = quoted(p.target) + ": a folder is in the way of this result; move it away or choose another --out";
        dropKept();
        return false;
      }
      if (!keep(p)) {
        error = quoted(p.target) +
                ": the earlier result of this name cannot be kept while it is replaced: " + std::strerror(errno);
        dropKept();
        return false;
      }
      p.change = Change::Replaces;
    } else if (errno != ENOENT) {
      error = quoted(p.target) + ": cannot be written: " + std::strerror(errno);
      dropKept();
      return false;
    }
    // The new file's bytes reach the disk before its name can: a crash never leaves a result
    // that is only partly written under its final name.
    if (!syncPath(p.staged, false)) {
      error = quoted(p.target) + ": cannot be written to the disk: " + std::strerror(errno);
      dropKept();
      return false;
    }
    placements.push_back(p);
  }
  // Earlier results of the map that the new set lacks go too, kept until the set is in place, so
  // the folder never shows files of two runs side by side.
  for (const std::string &name : retired) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    Placement p;
    p.name = name;
    p.target = joinedPath(outFolder, name);
    struct stat info;
    if (::lstat(p.target.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (!keep(p)) {
      error = quoted(p.target) + ": an earlier result the new set does not include cannot be kept while it is " +
              "removed: " + std::strerror(errno);
      dropKept();
      return false;
    }
    p.change = Change::Retires;
    p.device = info.st_dev;
    p.inode = info.st_ino;
    placements.push_back(p);
  }
  const std::string journal = pathOf(kJournalFile);
  if (!writeJournal(journal, placements) || !syncPath(folder_, true)) {
    error = quoted(folder_) + ": cannot record the results being published: " + std::strerror(errno);
    ::unlink(journal.c_str());
    dropKept();
    return false;
  }
  observe(0);
  auto undo = [&](std::size_t done) {
    for (std::size_t back = done; back-- > 0;) putBack(placements[back]);
    syncPath(outFolder, true);
    ::unlink(journal.c_str());
    dropKept();
  };
  for (std::size_t k = 0; k < placements.size(); k++) {
    const Placement &p = placements[k];
    const bool changed = p.change == Change::Retires ? ::unlink(p.target.c_str()) == 0 || errno == ENOENT
                                                     : std::rename(p.staged.c_str(), p.target.c_str()) == 0;
    if (!changed) {
      error = quoted(p.target) + (p.change == Change::Retires ? ": cannot be removed: " : ": cannot be written: ") +
              std::strerror(errno) + "; the earlier results are kept";
      undo(k);
      return false;
    }
    observe(static_cast<int>(k) + 1);
  }
  // The new names reach the disk before the journal that could undo them goes.
  if (!syncPath(outFolder, true)) {
    error = quoted(outFolder) + ": the results cannot be written to the disk: " + std::strerror(errno) +
            "; the earlier results are kept";
    undo(placements.size());
    return false;
  }
  ::unlink(journal.c_str());
  dropKept();
  return true;
}

void Staging::remove() {
  if (!folder_.empty()) removeFolderNow(folder_.c_str());
  if (holdFd_ >= 0) ::close(holdFd_);
  holdFd_ = -1;
  if (folder_.empty()) return;
  if (folder_ == gStagingFolder) gStagingFolder[0] = '\0';
  folder_.clear();
}

}  // namespace runner
