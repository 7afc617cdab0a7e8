// Running a piece of a test where the file system or the privileges differ from the process's:
// each runs fn on a thread of its own, since mount namespaces and capabilities are per thread,
// and the change ends with the thread.
#pragma once

#include <functional>
#include <string>

namespace test_support {

// Runs fn inside a private mount namespace, where fn may mount what it likes. Returns false,
// without running fn, when this process may not make one (not root); the reason goes to why.
bool with_private_mounts(const std::function<void()>& fn, std::string* why = nullptr);

// Runs fn without the capabilities that let root read and write every file, so file modes count.
void without_file_override(const std::function<void()>& fn);

// Makes the calling thread's mount namespace private, for a test process of its own; false when
// this process may not.
bool enter_private_mounts();

// Mounts a small tmpfs at dir (which must exist), or makes the mount at dir read-only. A failure
// is a test failure, and false.
bool mount_tmpfs(const std::string& dir);
bool remount_read_only(const std::string& dir);

}  // namespace test_support
