/*
 * Writes tag fields into a finished MP3, Ogg or WMA output by running TagLib over a stream that
 * notices failed writes. WriteOutputTags picks one of two routes: InPlace edits the file through
 * its own descriptor, while ThroughCopy edits a temporary copy in the same folder and renames it
 * over the target. Both end in TagThrough, which wraps the open descriptor in a CheckedStream and
 * hands it to the function for the format. Problems travel back as text, with an empty string for
 * success. The stream's recorded failure outranks TagLib's own verdict, and the descriptor is
 * closed with a check before the result counts.
 */
#include "tags/OutputTags.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/asffile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "conversion/OutputPlacement.h"
#include "tags/SourceTags.h"

namespace sonnetrix {

namespace {

// TagLib's own file stream ignores failed writes, so a full disk would pass for a saved tag. This
// one works on a descriptor, checks every write and remembers the first failure.
class CheckedStream : public TagLib::IOStream {
 public:
  // Borrows `fd`: the stream never closes it, so the caller's Descriptor must outlive it. The name
  // is kept as a copy because name() hands out a pointer into it.
  CheckedStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  bool Failed() const { return failed_; }
  int Error() const { return error_; }

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override {
    TagLib::ByteVector data(static_cast<unsigned int>(length), 0);
    const ssize_t got = ReadAt(data.data(), length, position_);
    // Near the end of the file fewer bytes arrive than were asked for; the block shrinks to what
    // was read, and the position advances by that much.
    data.resize(static_cast<unsigned int>(std::max<ssize_t>(got, 0)));
    position_ += data.size();
    return data;
  }
  // Has no way to return an error, and the position advances even when the write failed.
  // TagThrough learns of it afterwards from Failed().
  void writeBlock(const TagLib::ByteVector& data) override {
    WriteAt(data.data(), data.size(), position_);
    position_ += data.size();
  }
  // Replaces `replace` bytes at `start` by `data`, shifting what follows first so that the new
  // bytes don't overwrite it. In a 100-byte file, 10 bytes put over 4 at offset 10 move [14, 100)
  // to 20 and the file grows to 106.
  void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override {
    const long end = length();
    if (data.size() > replace) {
      MoveTail(static_cast<long>(start + replace), static_cast<long>(start + data.size()), end);
    } else if (data.size() < replace) {
      // The tail must move left before the cut, or its last bytes would be lost: 4 bytes over 10
      // at offset 10 of a 100-byte file move [20, 100) to 14, then the file is cut to 94.
      MoveTail(static_cast<long>(start + replace), static_cast<long>(start + data.size()), end);
      Truncate(end - static_cast<long>(replace - data.size()));
    }
    WriteAt(data.data(), data.size(), static_cast<long>(start));
    position_ = static_cast<long>(start + data.size());
  }
  void removeBlock(unsigned long start, unsigned long length) override {
    // The parameter hides the method of the same name, hence `this->`.
    const long end = this->length();
    MoveTail(static_cast<long>(start + length), static_cast<long>(start), end);
    Truncate(end - static_cast<long>(length));
  }
  bool readOnly() const override { return false; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p) override {
    // From the end, a negative offset goes back into the file: -128 in a 1000-byte file gives 872.
    position_ = p == Beginning ? offset : p == Current ? position_ + offset : length() + offset;
  }
  long tell() const override { return position_; }
  long length() override {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<long>(st.st_size) : 0;
  }
  void truncate(long length) override { Truncate(length); }

 private:
  // Loops over short reads and returns the bytes obtained, fewer than `size` at the end of the
  // file or after an error. Only an error counts as a failure here; MoveTail, which knows how many
  // bytes must be there, also fails on a short read.
  ssize_t ReadAt(char* data, std::size_t size, long at) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd_, data + done, size - done, at + static_cast<long>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail();
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }
  void WriteAt(const char* data, std::size_t size, long at) {
    std::size_t done = 0;
    // Once anything has failed nothing more is written, so callers can carry on without checking
    // after each step.
    while (done < size && !failed_) {
      const ssize_t n = pwrite(fd_, data + done, size - done, at + static_cast<long>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail();
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Moves the bytes [from, end) to start at `to`, in blocks, from the far end when moving right.
  void MoveTail(long from, long to, long end) {
    constexpr long kBlock = 1 << 20;
    std::vector<char> buffer(kBlock);
    const long size = end - from;
    if (size <= 0 || from == to) return;
    for (long done = 0; done < size && !failed_;) {
      const long n = std::min(kBlock, size - done);
      // The ranges may overlap, so each block must be read before a write reaches it. Moving 2.5
      // MiB right takes the blocks at 1.5 MiB, 0.5 MiB and then the remaining half at 0; moving
      // left takes them at 0, 1 and 2 MiB.
      const long offset = to > from ? size - done - n : done;
      if (ReadAt(buffer.data(), static_cast<std::size_t>(n), from + offset) != n) Fail();
      WriteAt(buffer.data(), static_cast<std::size_t>(n), to + offset);
      done += n;
    }
  }
  void Truncate(long length) {
    if (!failed_ && ftruncate(fd_, length) != 0) Fail();
  }
  void Fail() {
    // Keeps the first error, since later ones tend to be its consequences. A failure that set no
    // errno becomes EIO, so that Error() is never zero after one.
    if (!failed_) error_ = errno ? errno : EIO;
    failed_ = true;
  }

  int fd_;
  std::string name_;
  // The stream's own position: pread and pwrite neither use nor move the descriptor's offset, so a
  // descriptor that CopyInto left at its end needs no rewinding.
  long position_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

// Values are UTF-8; whatever is not is taken as Windows-1252, never dropped.
TagLib::String Text(const std::string& utf8) {
  return TagLib::String(TextToUtf8(utf8), TagLib::String::UTF8);
}

bool Mp3(CheckedStream& stream, const TagFields& fields) {
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!file.isValid()) return false;
  TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
  // setProperties takes the complete set, so the changes are made on the tag's present properties;
  // starting from an empty map would drop the fields not named.
  TagLib::PropertyMap properties = tag->properties();
  for (const auto& [key, value] : fields) {
    if (value.empty()) {
      properties.erase(Text(key));
    } else {
      properties.replace(Text(key), TagLib::StringList(Text(value)));
    }
  }
  tag->setProperties(properties);
  // Saves the ID3v2 tag alone and strips the other tag kinds, so that no ID3v1 or APE tag is left
  // with values that disagree with it.
  return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4,
                   TagLib::File::DoNotDuplicate);
}

bool Ogg(CheckedStream& stream, const TagFields& fields, bool dropPlaceholders) {
  TagLib::Ogg::Vorbis::File file(&stream, false);
  if (!file.isValid()) return false;
  TagLib::Ogg::XiphComment* comment = file.tag();
  // Each removal matches name and value, so a real title stays. It comes before the fields are
  // set, so that a requested value equal to a placeholder survives.
  if (dropPlaceholders) {
    comment->removeFields("TITLE", "Title Unknown");
    comment->removeFields("ARTIST", "Artist Unknown");
    comment->removeFields("ALBUM", "Album Unknown");
    comment->removeFields("COMMENT", "Encoded with Vorbis DLL example");
  }
  for (const auto& [key, value] : fields) {
    if (value.empty()) {
      comment->removeFields(Text(key));
    } else {
      // The last argument replaces the present values of the name; without it a second value would
      // be added beside them.
      comment->addField(Text(key), Text(value), true);
    }
  }
  return file.save();
}

bool Wma(CheckedStream& stream, const TagFields& fields) {
  TagLib::ASF::File file(&stream, false);
  if (!file.isValid()) return false;
  TagLib::ASF::Tag* tag = file.tag();
  for (const auto& [key, value] : fields) {
    const TagLib::String text = Text(value);
    if (key == "TITLE") {
      tag->setTitle(text);
    } else if (key == "ARTIST") {
      tag->setArtist(text);  // Author
    } else if (key == "COMMENT") {
      tag->setComment(text);  // Description
    } else {
      // Fields without a setter here go in as named attributes, under the WM/ name where there is
      // one and otherwise, as for the ReplayGain fields, under their own key.
      const char* name = key == "ALBUM"         ? "WM/AlbumTitle"
                         : key == "TRACKNUMBER" ? "WM/TrackNumber"
                         : key == "DATE"        ? "WM/Year"
                         : key == "GENRE"       ? "WM/Genre"
                                                : key.c_str();
      if (value.empty()) {
        tag->removeItem(name);
      } else {
        tag->setAttribute(name, TagLib::ASF::Attribute(text));
      }
    }
  }
  return file.save();
}

// Copies `from` into the open descriptor `to`; false on any failed read or write.
bool CopyInto(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // write may accept less than it was given, so the rest is offered again.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Owns a descriptor and closes it on every way out; Close() is for callers that need to know
// whether closing succeeded.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool Close() {
    const int fd = fd_;
    // Forgotten before closing, so that the destructor can't close the same number again after
    // another thread has been given it.
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

std::string Reason(int error) {
  return std::strerror(error ? error : EIO);
}

}  // namespace

namespace {

// Sets the fields through `fd`, open for reading and writing; "" or the reason.
std::string TagThrough(int fd, const std::string& name, AudioFormat format, const TagFields& fields,
                       bool dropPlaceholders) {
  CheckedStream stream(fd, name);
  bool saved = false;
  switch (format) {
    case AudioFormat::MP3:
      saved = Mp3(stream, fields);
      break;
    case AudioFormat::OGG:
      saved = Ogg(stream, fields, dropPlaceholders);
      break;
    case AudioFormat::WMA:
      saved = Wma(stream, fields);
      break;
  }
  // Asked first because TagLib may report a successful save although a write failed underneath it.
  if (stream.Failed()) return Reason(stream.Error());
  if (!saved) return "the file could not be parsed or its tag could not be saved";
  return "";
}

std::string InPlace(const std::string& path, AudioFormat format, const TagFields& fields,
                    bool dropPlaceholders) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then turns away.
  // Without O_CREAT a missing output is an error and not a new empty file.
  Descriptor file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (file.get() < 0 || fstat(file.get(), &st) != 0) return Reason(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  std::string problem = TagThrough(file.get(), path, format, fields, dropPlaceholders);
  // A write the kernel could only report at close (a full disk over NFS, a quota) fails too.
  if (!file.Close() && problem.empty()) problem = Reason(errno);
  return problem;
}

std::string ThroughCopy(const std::string& target, AudioFormat format, const TagFields& fields,
                        bool dropPlaceholders) {
  Descriptor source(open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (source.get() < 0 || fstat(source.get(), &st) != 0) return Reason(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";

  // The copy goes into the target's own folder because rename can't cross file systems:
  // "out/a.mp3" gives "out/", and a bare name gives an empty string.
  const std::size_t slash = target.find_last_of('/');
  std::string temp;
  // A temporary file of the kind a later run removes when a kill left it, locked while written.
  Descriptor copy(CreateTemporaryFile(
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1), temp));
  if (copy.get() < 0) return Reason(errno);
  std::string problem;
  // Clears any stale value, since a write that returns 0 sets no errno; Reason then reports EIO.
  errno = 0;
  if (!CopyInto(source.get(), copy.get())) problem = Reason(errno);
  if (problem.empty()) problem = TagThrough(copy.get(), temp, format, fields, dropPlaceholders);
  if (problem.empty()) {
    // Masks off the file type and keeps the permission bits: 0100644 becomes 0644.
    fchmod(copy.get(), st.st_mode & 07777);
    if (fchown(copy.get(), st.st_uid, st.st_gid) != 0) {
      // Only root may give a file away; the copy then stays the writer's own.
    }
    // No fsync: the encoder's own output is not forced to the disk either, and the rename alone
    // keeps readers from ever seeing a half-tagged file.
    if (!copy.Close()) problem = Reason(errno);
  }
  // Reached without a problem only after the copy was closed successfully, so an error reported at
  // close still leaves the target untouched.
  if (problem.empty() && rename(temp.c_str(), target.c_str()) != 0) problem = Reason(errno);
  if (!problem.empty()) unlink(temp.c_str());
  return problem;
}

}  // namespace

std::string WriteOutputTags(const std::string& path, AudioFormat format, const TagFields& fields,
                            bool dropPlaceholders, TagWriteMode mode) {
  if (mode == TagWriteMode::InPlace) return InPlace(path, format, fields, dropPlaceholders);
  // Where the output itself was renamed to: through a link the run follows, and never apart from
  // its other hard links.
  const std::string target = WholeOutputTarget(path);
  // Here the edit works on the output itself, with no copy to fall back on.
  if (target.empty()) return InPlace(path, format, fields, dropPlaceholders);
  return ThroughCopy(target, format, fields, dropPlaceholders);
}

}  // namespace sonnetrix
