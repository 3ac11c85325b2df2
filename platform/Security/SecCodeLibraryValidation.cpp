// The dynamic check of running code: what the hardened runtime's library validation and its
// refusal of debuggers give on the target platform, read here from /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Security/LibraryValidation.h"
#include "Security/SecCode.h"

namespace library_validation {
namespace {

bool parseHex(std::string_view text, std::uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The next whitespace-separated field of `line`, taken off its front.
std::string_view takeField(std::string_view& line) {
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  std::size_t end = std::min(line.find(' '), line.size());
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// Only root may change it: owned by root, writable by nobody else.
bool onlyRootMayChange(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::optional<std::set<MappedFile>> executableFiles(std::string_view maps) {
  std::set<MappedFile> files;
  while (!maps.empty()) {
    std::size_t newline = std::min(maps.find('\n'), maps.size());
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(std::min(newline + 1, maps.size()));
    takeField(line);  // the range
    std::string_view permissions = takeField(line);
    takeField(line);  // the offset
    std::string_view device = takeField(line);
    std::string_view inode = takeField(line);
    std::size_t colon = device.find(':');
    MappedFile file;
    std::uint64_t major = 0, minor = 0;
    if (permissions.size() != 4 || colon == std::string_view::npos ||
        !parseHex(device.substr(0, colon), major) || !parseHex(device.substr(colon + 1), minor) ||
        std::from_chars(inode.data(), inode.data() + inode.size(), file.inode).ec != std::errc())
      return std::nullopt;
    if (permissions[2] != 'x' || file.inode == 0) continue;
    file.device = makedev(major, minor);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    file.path = line;
    files.insert(std::move(file));
  }
  return files;
}

bool isSystemLibrary(const std::string& path, const struct stat& status,
                     std::span<const std::string_view> directories) {
  bool inLibraryDirectory = false;
  for (std::string_view directory : directories)
    inLibraryDirectory = inLibraryDirectory || path.starts_with(directory);
  if (!inLibraryDirectory || !onlyRootMayChange(status)) return false;
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    struct stat directory {};
    if (lstat(path.substr(0, slash).c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode) ||
        !onlyRootMayChange(directory))
      return false;
  }
  struct stat root {};
  return lstat("/", &root) == 0 && onlyRootMayChange(root);
}

std::optional<int> tracerOf(std::string_view status) {
  constexpr std::string_view kField = "\nTracerPid:";
  std::size_t at = status.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kField.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  int tracer = -1;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), tracer).ec != std::errc())
    return std::nullopt;
  return tracer;
}

}  // namespace library_validation

namespace {

using library_validation::MappedFile;

// The whole of a small /proc file; nothing when it cannot be read.
std::optional<std::string> readProcFile(int procDirectory, const char* name) {
  int fd = openat(procDirectory, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[8192];
  ssize_t count;
  while ((count = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(count));
  close(fd);
  if (count < 0) return std::nullopt;
  return text;
}


bool isSignedByTheTeam(const std::string& path, const struct stat& mapped) {
  SecStaticCodeRef opened = nullptr;
  if (SecStaticCodeCreateWithPath(path.c_str(), &opened) != noErr) return false;
  Ref<SecStaticCode> library = Ref<SecStaticCode>::adopt(opened);
  struct stat status {};
  return fstat(library->fileDescriptor(), &status) == 0 && status.st_dev == mapped.st_dev &&
         status.st_ino == mapped.st_ino && SecStaticCodeCheckValidity(library.get()) == noErr;
}

// Whether a file the process maps executable is one it may run: the executable itself, a
// system library, or one the team signed. The path is the kernel's name for the file when
// it was mapped: it must still name that very file.
bool isVetted(const MappedFile& file, const SecCodeExecutable& executable) {
  if (file.device == executable.device && file.inode == executable.inode) return true;
  struct stat status {};
  if (lstat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_dev != file.device || status.st_ino != file.inode)
    return false;
  return library_validation::isSystemLibrary(file.path, status) ||
         isSignedByTheTeam(file.path, status);
}

}  // namespace

OSStatus SecCodeCheckValidity(SecCodeRef code, const SecCodeExecutable& executable) {
  SecCodeExecutable running;
  if (OSStatus found = SecCodeCopyExecutable(code, &running); found != noErr)
    return found == errSecCSNoSuchCode ? found : errSecCSGuestInvalid;
  if (running != executable) return errSecCSGuestInvalid;
  std::optional<std::string> status = readProcFile(code->procDirectory(), "status");
  std::optional<std::string> maps = readProcFile(code->procDirectory(), "maps");
  if (!status || !maps) return errSecCSNoSuchCode;
  if (library_validation::tracerOf(*status) != 0) return errSecCSGuestInvalid;
  std::optional<std::set<MappedFile>> files = library_validation::executableFiles(*maps);
  if (!files) return errSecCSGuestInvalid;
  for (const MappedFile& file : *files) {
    if (!isVetted(file, executable)) return errSecCSGuestInvalid;
  }
  return noErr;
}
