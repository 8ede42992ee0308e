#pragma once
// What differs between operating systems: where downloads go and how a file
// is shown in the file manager. One implementation per OS (linux.cpp,
// macos.cpp); posix.cpp holds what both share.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velk::platform {

// `HOME` when set and not empty, else the current account's home folder from
// the user database; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The "Downloads" folder in the home folder (neither created nor tested).
std::optional<std::filesystem::path> downloads_dir();

// Sets an environment variable for this process and the helpers its
// libraries start (WebKit's web process), but not for the programs it opens
// nor for itself started again: ChildEnvironment leaves it out. Call it
// before other threads read the environment.
void set_own_env(const char* name, const char* value);

// The environment for a program this process starts: its own, less what
// set_own_env set.
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Starts `argv[0]`, found on PATH, with `argv` (no shell), inheriting standard
// input and output and the ChildEnvironment; does not wait for it, but collects it once it ends.
// Answers the system's error text when it cannot be started.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);

// Shows `path` (which exists) selected in the file manager. May block for a
// few seconds (it asks the desktop over IPC); call it off the Asio workers.
// Answers the system's error text when no program could be started.
std::optional<std::string> reveal_in_file_manager(const std::filesystem::path& path);

// Raises the soft limit of open files to the hard one, as servers do: a
// desktop's usual 1,024 is soon reached by connections. Returns the soft
// limit in force afterwards (0 when it cannot be read).
std::uint64_t raise_open_files_limit();

}  // namespace velk::platform
