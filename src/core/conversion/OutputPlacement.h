#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace sonnetrix {

// What a run does with an output name under which a file already stands. The values are those of
// the settings file's ExistingOutput key.
enum class ExistingOutputRule { Overwrite = 0, Skip = 1, Number = 2 };

// Whether anything at all stands at `path`: a file, a folder, a link (dangling or not).
bool EntryExists(const std::string& path);

// "<folder><name> (<n>)<ext>" for "<folder><name><ext>".
std::string NumberedName(const std::string& path, unsigned n);

// Claims the first of "<name> (2)<ext>", "<name> (3)<ext>"… at which nothing stands and that
// `taken` does not refuse, by creating it empty and exclusively, so that no other worker or
// process can claim it too. Empty when none could be created (the folder refuses, or 10000 are
// taken). For outputs written in place; a whole output claims its number as it is renamed there
// (TemporaryFile::PlaceNumbered).
std::string ClaimNumberedName(const std::string& path,
                              const std::function<bool(const std::string&)>& taken);

// Where an output named `path` is renamed to once written whole: the file a link there leads to
// (so that the link stays a link; in a sticky folder anyone may write, only a link of this user's
// or the folder owner's), else `path` itself. Empty when it has to be written in place:
// an existing file with other hard links, from which a rename would part it.
std::string WholeOutputTarget(const std::string& path);

// Renames the complete file `from` to `to`. With `replace` false an entry that appeared at `to`
// meanwhile is kept (and false returned with errno EEXIST).
bool PlaceOutput(const std::string& from, const std::string& to, bool replace);

// Temporary files. A file being written stands in its folder under a short name of its own,
// ".sonnetrix-HHHHHHHH-PID-XXXXXX.partial" (HHHHHHHH: this machine's name hashed, PID: the
// writing process, XXXXXX: random), created exclusively: no two writers ever share one, and an
// output name of any legal length leaves room for it. The writer holds an flock on it while it
// writes, which a run on another machine sharing the folder can see; a run on this machine also
// sees whether the writing process still runs. RemoveStaleTemporaries removes only files whose
// writer is gone by every sign it has, so a later run cleans up after a killed one and never
// removes a live one.

// Creates a fresh empty temporary file in `folder` (empty: the current folder), mode 0666 less
// the umask. Returns a descriptor open for reading and writing that holds the file's lock, and
// sets `path` to the file's name (`folder` followed by the name). -1, with errno set, when the
// folder refuses. Keep the descriptor (or a dup of it) open until the file has been renamed to
// its final name or removed: it is what tells other runs that the writer is alive.
int CreateTemporaryFile(const std::string& folder, std::string& path);

// Whether `name` (a name in a folder, without the folder) is one CreateTemporaryFile makes, or that
// of a copy made beside such a file under its name and a suffix (".tags-XXXXXX"), which
// RemoveStaleTemporaries counts as the same writer's.
bool IsTemporaryName(const std::string& name);

// Removes this user's temporary files in `folder` whose writer is gone: nobody holds the lock, and
// the writing process of this machine has ended, or the file of another machine's writer has not
// changed for ten minutes. An earlier version's temporary files (".<name>.sonnetrix-partial"),
// which record no writer, go by the ten-minute rule. Returns how many it removed.
std::size_t RemoveStaleTemporaries(const std::string& folder);

// The folders a run has swept (RemoveStaleTemporaries), so that each is swept once per run
// however many workers write there. Thread-safe.
class TemporarySweep {
 public:
  // Sweeps the folder of `path` (a file in it) unless this run already has.
  void SweepFolderOf(const std::string& path);

 private:
  std::mutex mutex_;
  std::set<std::string> swept_;  // guarded by mutex_
};

// One output being written whole: a temporary file of this process, renamed to the output's name
// once complete, and removed by the destructor when it never was. Not thread-safe; one owner.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates the file in `folder` (CreateTemporaryFile). False, with errno set, when that fails.
  bool Create(const std::string& folder);
  const std::string& Path() const { return path_; }

  // Renames the finished file to `to` (PlaceOutput). False with errno set when that fails; with
  // `replace` false, errno EEXIST means that something stands at `to`.
  bool Place(const std::string& to, bool replace);
  // Renames the finished file to the first of `path` itself (when `tryPath`), "<name> (2)<ext>",
  // "<name> (3)<ext>"… at which nothing stands and that `taken` does not refuse: a name is claimed
  // only by the whole file arriving there, never by a placeholder. Returns the name, or empty with
  // errno set (EEXIST when every number up to 9999 is taken).
  std::string PlaceNumbered(const std::string& path, bool tryPath,
                            const std::function<bool(const std::string&)>& taken);

 private:
  int fd_ = -1;  // holds the lock until the file is placed or removed
  std::string path_;
  bool placed_ = false;
};

}  // namespace sonnetrix
