#include "cli/Sources.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "platform/Paths.h"

namespace sonnetrix {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kAudioExtensions = {
    ".wav", ".wave", ".bwf", ".rf64", ".w64", ".aif", ".aiff", ".aifc", ".flac"};

std::vector<std::string> ReadList(const std::string& name, bool nul, std::string& problem) {
  std::string text;
  if (name == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    // A file, or a pipe (`--files-from <(find ...)`); never a device or a folder.
    std::error_code error;
    const fs::file_status status = fs::status(name, error);
    if (!fs::is_regular_file(status) && !fs::is_fifo(status)) {
      problem = "--files-from: '" + name + "' is not a readable file";
      return {};
    }
    std::ifstream in(name, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.is_open() || in.bad()) {
      problem = "--files-from: '" + name + "' could not be read";
      return {};
    }
  }
  std::vector<std::string> paths;
  const char separator = nul ? '\0' : '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!nul && line.ends_with('\r')) line.pop_back();  // a list written on Windows
    if (!line.empty()) paths.push_back(std::move(line));
    start = end + 1;
  }
  return paths;
}

void Walk(const std::string& root, bool wavOnly, std::vector<Source>& sources,
          std::vector<std::string>& problems) {
  std::vector<std::pair<std::string, std::string>> found;  // relative path, full path
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  const fs::recursive_directory_iterator end;
  for (; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // Links to folders are not entered (the iterator's default); links to files are files.
    if (it->is_directory(ignored) || !it->is_regular_file(ignored)) continue;
    const std::string full = it->path().string();
    if (!HasAudioExtension(full, wavOnly)) continue;
    found.emplace_back(it->path().lexically_relative(root).string(), full);
  }
  if (error) problems.push_back("'" + root + "' could not be walked: " + error.message());
  std::sort(found.begin(), found.end());
  for (auto& [relative, full] : found) {
    std::string dir = fs::path(relative).parent_path().string();
    sources.push_back({std::move(full), std::move(dir)});
  }
}

// A file or folder name made safe: unsafe characters become "_", and "." and ".." are no names.
std::string SafeName(std::string name) {
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F ||
        std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  if (name == "." || name == "..") name = "_";
  return name;
}

std::string Expand(const std::string& pattern, const Source& source, const NameFields& fields,
                   bool withDir) {
  const std::string file = ExtractFileName(source.path);
  const std::string name = file.substr(0, file.size() - ExtractFileExt(file).size());
  std::string track;
  if (!fields.track.empty()) {
    // "3/12" and " 3" give "03"; anything not a number stays as it is.
    std::string digits = fields.track.substr(0, fields.track.find('/'));
    digits.erase(0, digits.find_first_not_of(' '));
    const bool numeric =
        !digits.empty() && digits.size() < 6 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    track = numeric ? (std::stoi(digits) < 10 ? "0" : "") + std::to_string(std::stoi(digits))
                    : fields.track;
  }
  const std::pair<std::string_view, std::string> values[] = {
      {"{name}", name},
      {"{title}", fields.title.empty() ? name : SafeName(fields.title)},
      {"{artist}", SafeName(fields.artist)},
      {"{album}", SafeName(fields.album)},
      {"{track}", SafeName(track)},
      {"{date}", SafeName(fields.date)},
  };
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 5, "{dir}") == 0) {
      if (withDir) out += source.relativeDir;  // already folder names of the walked tree
      i += 5;
      continue;
    }
    bool replaced = false;
    for (const auto& [field, value] : values) {
      if (pattern.compare(i, field.size(), field) == 0) {
        out += value;
        i += field.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += pattern[i++];
  }
  return out;
}

}  // namespace

bool HasAudioExtension(const std::string& path, bool wavOnly) {
  std::string ext = ExtractFileExt(ExtractFileName(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (wavOnly) return ext == ".wav" || ext == ".wave";
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end();
}

std::vector<Source> CollectSources(const SourceRequest& request,
                                   std::vector<std::string>& problems) {
  std::vector<std::string> paths = request.paths;
  if (!request.filesFrom.empty()) {
    std::string problem;
    std::vector<std::string> listed = ReadList(request.filesFrom, request.nulSeparated, problem);
    if (!problem.empty()) problems.push_back(problem);
    paths.insert(paths.end(), listed.begin(), listed.end());
  }
  std::vector<Source> sources;
  for (const std::string& path : paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      sources.push_back({path, {}});
    } else if (request.recursive) {
      Walk(path, request.wavOnly, sources, problems);
    } else {
      problems.push_back("'" + path + "' is a folder; -r converts the audio files in it");
    }
  }
  return sources;
}

std::string PatternOutputPath(const Source& source, const std::string& pattern,
                              const NameFields& fields, const std::string& outputDir,
                              const std::string& extension) {
  const std::string expanded = Expand(pattern, source, fields, !outputDir.empty());
  const std::string file = ExtractFileName(source.path);
  const std::string name = file.substr(0, file.size() - ExtractFileExt(file).size());
  // Folder by folder: empty names (a missing tag between two "/") are dropped.
  std::string relative;
  std::size_t start = 0;
  while (start <= expanded.size()) {
    std::size_t end = expanded.find('/', start);
    if (end == std::string::npos) end = expanded.size();
    std::string part = expanded.substr(start, end - start);
    // A name the pattern made loses the blanks around it (an empty tag leaves them); the source's
    // own name is a name already. Only "." and ".." cannot be one.
    if (part != name) {
      part.erase(0, part.find_first_not_of(' '));
      part.erase(part.find_last_not_of(' ') + 1);
    }
    if (part == "." || part == "..") part = "_";
    if (!part.empty()) relative += (relative.empty() ? "" : "/") + part;
    start = end + 1;
  }
  if (relative.empty()) relative = name;
  const std::string folder =
      outputDir.empty() ? ExtractFilePath(source.path) : IncludeTrailingPathDelimiter(outputDir);
  return folder + relative + extension;
}

namespace {

// `path` absolute and normal, with ".." meaning what it means to the system: the folder above the
// one a link leads to when the name before it is a link (lexically, "link/.." would be the link's
// own folder, and name another file). Other links stay as named, so machines that see the same
// paths through different mounts split a list alike.
std::string ShardPath(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  std::deque<std::string> todo;
  for (const fs::path& part : absolute.relative_path()) todo.push_back(part.string());
  std::vector<std::string> parts;  // below the root
  const std::string root = absolute.root_path().string();
  auto joined = [&] {
    std::string text = root;
    for (const std::string& part : parts) text += (text.ends_with('/') ? "" : "/") + part;
    return text;
  };
  int links = 0;  // followed so far; a loop of links ends as plain names
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      parts.push_back(std::move(name));
      continue;
    }
    if (parts.empty()) continue;
    std::error_code ignored;
    const fs::path at = joined();
    if (links < 40 && fs::is_symlink(fs::symlink_status(at, ignored))) {
      const fs::path target = fs::read_symlink(at, ignored);
      if (!ignored) {
        ++links;
        parts.pop_back();
        if (target.is_absolute()) parts.clear();
        todo.push_front("..");
        std::vector<std::string> names;
        for (const fs::path& part : target.relative_path()) names.push_back(part.string());
        todo.insert(todo.begin(), names.begin(), names.end());
        continue;
      }
    }
    parts.pop_back();
  }
  return joined();
}

}  // namespace

bool InShard(const std::string& path, unsigned k, unsigned count) {
  const std::string normal = ShardPath(path);
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same on every machine and build
  for (unsigned char c : normal) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return count <= 1 || hash % count == k;
}

}  // namespace sonnetrix
