// paths: questions about names in the file system that the settings and the
// camera patch ask before they move a user's file aside.
#pragma once

#include <string>

#include "util/result.h"

namespace vq {

// True when nothing at all is at path (not even a broken link); false when
// something is there or the folder cannot be looked into.
bool pathMissing(const std::string& path);

// Whether the name is free for a new file: an error when the folder cannot
// be looked into.
Result<bool> nameFree(const std::string& path);

}  // namespace vq
