#pragma once

#include <functional>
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
// taken).
std::string ClaimNumberedName(const std::string& path,
                              const std::function<bool(const std::string&)>& taken);

// The name an output is written under until it is complete: a hidden sibling in its folder, the
// same for every run, so that a run started again after a kill reuses (and so removes) what the
// killed one left.
std::string TemporaryNameFor(const std::string& outputPath);

// Where an output named `path` is renamed to once written whole: the file a link there leads to
// (so that the link stays a link; in a sticky folder anyone may write, only a link of this user's
// or the folder owner's), else `path` itself. Empty when it has to be written in place:
// an existing file with other hard links, from which a rename would part it.
std::string WholeOutputTarget(const std::string& path);

// Makes `path` a new empty regular file of this process: whatever stood there before (a stale
// temporary file, a planted link) is removed first, and the file is created exclusively. False,
// with errno set, when that fails.
bool CreateFreshFile(const std::string& path);

// Renames the complete file `from` to `to`. With `replace` false an entry that appeared at `to`
// meanwhile is kept (and false returned with errno EEXIST).
bool PlaceOutput(const std::string& from, const std::string& to, bool replace);

}  // namespace sonnetrix
