// Small helpers the harnesses share.
#pragma once

#include <string>
#include <string_view>

// Writes every byte to the descriptor; aborts when it cannot.
void WriteFully(int fd, std::string_view bytes);

// A private directory made once per process (and removed at exit), for
// harnesses whose reader takes a file: on /dev/shm when it is writable,
// otherwise under TMPDIR or /tmp.
const std::string& ScratchDirectoryPath();

// Replaces the file at path with exactly these bytes.
void WriteInputFile(const std::string& path, std::string_view bytes);
