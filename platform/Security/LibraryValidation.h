#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

// The pieces of code signing's dynamic check (SecCodeCheckValidity) that read what /proc
// says of a process and judge the files it maps.
namespace library_validation {

// Where the system's package manager puts libraries; /lib and /lib64 name the same files
// on a merged /usr, and /proc names a mapped file by its real path.
inline constexpr std::string_view kSystemLibraryDirectories[] = {"/usr/lib/", "/usr/lib64/",
                                                                 "/lib/", "/lib64/"};

struct MappedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
  auto operator<=>(const MappedFile&) const = default;
};

// The files mapped executable, each once, from the text of /proc/PID/maps:
//   start-end perms offset major:minor inode   path
// A mapping with no inode is memory of the process's own (a JIT's, the vDSO's). Nothing
// when a line does not read as the kernel writes it.
std::optional<std::set<MappedFile>> executableFiles(std::string_view maps);

// A library the system installed: beneath one of `directories` (each ending in '/'), and
// neither the file (whose status is `status`) nor any directory above it can be changed or
// replaced by anyone but root.
bool isSystemLibrary(const std::string& path, const struct stat& status,
                     std::span<const std::string_view> directories = kSystemLibraryDirectories);

// The pid of the process tracing it (0: none), from the text of /proc/PID/status; nothing
// when the field is missing.
std::optional<int> tracerOf(std::string_view status);

}  // namespace library_validation
