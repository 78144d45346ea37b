// A temporary directory that is removed with everything in it.
#pragma once

#include <string>

namespace tarvex::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  // The directory, without a trailing "/".
  const std::string& Path() const { return path_; }
  // Writes a file below the directory and returns its full path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace tarvex::test
