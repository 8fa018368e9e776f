// Loads a package's verified bytes as a shared library without ever opening a path another
// process could swap: the bytes go into a sealed memory file (no write, grow or shrink after
// sealing) and the library is opened through that file's descriptor. Libraries, and their
// memory files, stay for the life of the process.
#pragma once

#include <string>

namespace velqa::ota {

// The library's handle, or null with the reason in `error`.
void* loadSealedLibrary(const std::string& bytes, const std::string& label, std::string* error);
// The address of an exported symbol, or null.
void* librarySymbol(void* handle, const char* name);

}  // namespace velqa::ota
