// Saving a file in one step, for the script files and the host's INI settings: the new contents
// are written complete beside the old file under a name of their own and renamed over it, so
// that a save that fails (a full disk, a folder or file the user may not write) leaves the old
// file as it was and nothing beside it, and says what happened in the system's words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace tessivo {

// A save of "robot.ini" works on ".robot.ini" + kSaveWorkMarker + "<process>-<count>" (and Qt's
// own temporary files of that name) in the same folder; a script file's save likewise.
inline constexpr const char* kSaveWorkMarker = ".tessivo-save-";

// The file a save of [path] replaces: [path] itself (made absolute), or the file its symbolic
// link names, so that a linked file stays a link.
std::filesystem::path save_target(const std::string& path);

// The prefix of the work files of saves of [target]: "." + its name + kSaveWorkMarker.
std::string save_work_prefix(const std::filesystem::path& target);

// A work file name of this process beside [target], never used before by it.
std::filesystem::path save_work_path(const std::filesystem::path& target);

// What a failed save of [target] says after the reason [error]: "<error>; the old file is
// unchanged" when [target] is there, else [error] alone (there was nothing to keep).
std::string failed_save_text(const std::string& error, const std::filesystem::path& target);

// Why new files of [sizes] bytes cannot be written beside [target], found by writing as much
// (each file in whole blocks of the file system) under a work name and removing it again: the
// system's text ("No space left on device", "Permission denied", ...), or empty when they can.
// For failures whose own report lost the system's reason.
std::string why_nothing_fits_beside(const std::filesystem::path& target,
                                    std::initializer_list<std::int64_t> sizes);

// Saves [bytes] as the file [path] in one step (see above). The new file takes the old one's
// mode; a file that was not there gets 0666 less the umask. A [path] that is there but is not a
// regular file is refused. Empty on success, else failed_save_text of the reason.
std::string save_file_in_one_step(const std::string& path, const std::string& bytes);

}  // namespace tessivo
