// Files and paths. Every file the program writes goes through WriteFile, so
// that no reader ever sees a half-written file.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/errors/errors.h"

namespace orvane::fsutil {

// The whole file. A missing file fails with an error of kind
// errors::kNotExist; a directory fails too. With `lead`, the content starts
// after that many zero bytes; the string's capacity exceeds its size by at
// least `spare` bytes (room a parser may need past the end).
errors::Result<std::string> ReadFile(const std::string& path, size_t spare = 0, size_t lead = 0);

// Replaces the file's content whole: writes a temporary file beside it with
// the given mode, flushes it to disk and renames it over the old one, so a
// crash leaves either the old content or the new. When the path is a symbolic
// link, the link stays and its final target is replaced. The directory must
// exist. Any thread may call it; concurrent writers of one path each leave a
// whole file, the last rename winning.
errors::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory and its missing parents with the mode; an existing
// directory is left as it is.
errors::Result<void> MkdirAll(const std::string& path, mode_t mode);

// Removes a file; a missing file fails with kind errors::kNotExist.
errors::Result<void> Remove(const std::string& path);

// Lexical path operations on '/'-separated paths.
// Clean: the shortest equivalent path ("a//b/../c/" -> "a/c", "" -> ".").
std::string Clean(std::string_view path);
// Join: the non-empty parts joined with '/' and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);
// Dir: all but the last element, cleaned ("a/b" -> "a", "b" -> ".").
std::string Dir(std::string_view path);

}  // namespace orvane::fsutil
