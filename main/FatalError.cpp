/*
 * Writes through stderr with the length as precision, since a string_view need not end in a null.
 */
#include "FatalError.h"

#include <cstdio>
#include <cstdlib>

void fatalError(std::string_view message, std::source_location location) {
  std::fprintf(stderr, "Fatal error: %.*s\n  at %s:%u\n", static_cast<int>(message.size()), message.data(),
               location.file_name(), static_cast<unsigned>(location.line()));
  std::abort();
}
