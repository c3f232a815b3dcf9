// A hidden working folder inside the output folder: the run writes all its files there and they
// move to the output folder only when every one of them is complete, so a run that fails, is
// interrupted or is ended by a fatal error leaves nothing behind that looks like a result.
//
// Publishing a set of staged files, all or nothing:
// 1. every staged file is checked (a regular file, below the process's file size limit) and
//    synced to the disk;
// 2. each earlier result of the same name, and each earlier result of the map that the new set
//    lacks (another compression, a page or the plugin's files left out this time), is kept as a
//    hard link (or, where the file system has none, a copy) named ".previous-K" in the working
//    folder; nothing in the output folder has changed yet, and a file that cannot be kept (or a
//    folder in the way) ends here;
// 3. a journal ".publishing" (each name, whatever bytes it holds, what happens to it, the new
//    file's identity) is written and synced in the working folder;
// 4. each file is renamed into place and each lacking one removed; a change that fails, or an
//    output folder that cannot be synced afterwards, puts the earlier files back and removes only
//    the files this run moved there (matched by device and inode);
// 5. the journal goes, then the working folder.
// The cleanup signals are held during 2 to 5. A run killed in between (SIGKILL, power loss) leaves
// its journal: the next run that takes the folder's lock puts the earlier set back before it
// starts, so a folder holds either the earlier set or the new one. Working folders of runs that
// died before publishing are removed then too.
//
// Runs into one folder compute side by side (several maps, e.g. under GNU parallel) and put their
// sets in place one at a time: a lock on the output folder itself (flock on the folder, released
// by the system when the process ends however it ends) is held while a run cleans up after dead
// runs and publishes, so no lock file is left among the results. A run holds a lock on its own
// working folder for its whole life: a working folder nobody holds belongs to a dead run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace runner {

// Creates `folder` and its missing parents; false with a message naming it as the user did (`named`).
// The folders it made are appended to `created`, outermost first, when that is given.
bool makeFolders(const std::string &folder, const std::string &named, std::string &error,
                 std::vector<std::string> *created = nullptr);

// Removes, innermost first, the folders a failed run made, where they are still empty.
void removeCreatedFolders(const std::vector<std::string> &created);

// An absolute, normalised form of a path (the folder resolved when the file does not exist yet).
std::string absolutePath(const std::string &path);

// True once a write has gone beyond the process's file size limit (SIGXFSZ): the run has failed.
bool fileSizeLimitReached();

// Installs, once, the clean-up at exit and the handlers of the terminating signals that were not
// ignored when the process started, and notes SIGXFSZ instead of dying of it. Staging::create
// does it too; a run calls it first so that its earliest writes are covered.
void installSignalHandling();

// Flushes, syncs and closes a file the run writes outside its working folder (the --log file):
// every step checked, so a full disk or a failed write is an error, never a log cut short in
// silence. `file` is null afterwards; false with the system's reason in `why`. A file that cannot
// be synced because it is not on a disk (a pipe, a terminal, /dev/null) is not an error.
bool closeChecked(std::FILE *&file, std::string &why);

// The output folder's lock, held for the life of the object.
class OutputLock {
 public:
  OutputLock() = default;
  ~OutputLock();
  OutputLock(const OutputLock &) = delete;
  OutputLock &operator=(const OutputLock &) = delete;

  // Takes the lock of `outFolder`. When another run holds it: with `wait`, says so on `notices`
  // and waits; without, fails with a message naming the folder. Where the file system has no
  // locks, warns on `notices` and goes on.
  bool acquire(const std::string &outFolder, bool wait, std::FILE *notices, std::string &error);
  void release();

 private:
  int fd_ = -1;
};

// With the output folder's lock held: puts back the earlier results of a run that died while
// publishing and removes the working folders of dead runs (those no live run holds; the working
// folders of runs still going are left alone). Returns one line per folder cleaned.
std::vector<std::string> cleanLeftovers(const std::string &outFolder);

// One entry of a publishing journal: what happens to one name (N: a new file where there was none,
// R: a new file over an earlier one, D: an earlier file removed), the new (or, for D, the
// earlier) file's device and inode, and the index K of the kept earlier file ".previous-K".
struct JournalEntry {
  static constexpr unsigned long long kKeptByName = ~0ull;  // an earlier version's ".previous-NAME"
  char kind = 'N';
  unsigned long long device = 0, inode = 0, kept = 0;
  std::string name;  // any bytes but '/' and NUL
};

// The journal's text, and the entries read back from it (false on a journal that is damaged).
// Each name is written with its length, so a newline or any other byte in it reads back as it was.
std::string publishingJournalText(const std::vector<JournalEntry> &entries);
bool parsePublishingJournal(const std::string &text, std::vector<JournalEntry> &entries);

// For tests of interrupted publishing: called with 0 once the journal is on disk, then with k after
// the k-th change to the output folder. Null (the default) calls nothing.
using PublishingObserver = void (*)(int step);
void setPublishingObserver(PublishingObserver observer);

class Staging {
 public:
  Staging() = default;
  ~Staging();  // removes the folder and whatever is still in it
  Staging(const Staging &) = delete;
  Staging &operator=(const Staging &) = delete;

  // Makes a fresh folder ".orvalis-run-XXXXXX" inside `outFolder`. While it exists it is also
  // removed at process exit (a fatal numeric error) and on the terminating signals that were not
  // ignored when the process started.
  bool create(const std::string &outFolder, std::string &error);
  const std::string &folder() const { return folder_; }
  std::string pathOf(const std::string &name) const { return folder_ + "/" + name; }

  // Checks that each named file was written whole: present, a regular file, and short of the
  // process's file size limit (a file that reached it was cut short). False with a message.
  bool checkComplete(const std::vector<std::string> &names, const std::string &outFolder, std::string &error) const;
  // True when the named staged file has reached the file size limit (or the limit was hit).
  bool cutShort(const std::string &name) const;

  // Moves the named files into `outFolder` and removes the `retired` names there (earlier results
  // the new set lacks), all or nothing (see above); false with a message when they cannot all be
  // put in place, the earlier results of those names then untouched.
  bool publish(const std::vector<std::string> &names, const std::string &outFolder, std::string &error,
               const std::vector<std::string> &retired = {});

  void remove();

 private:
  std::string folder_;
  int holdFd_ = -1;  // the lock on the folder that marks this run as alive
};

}  // namespace runner
