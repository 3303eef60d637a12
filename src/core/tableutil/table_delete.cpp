#include "core/tableutil/table_delete.hpp"

#include "core/tableutil/table_dir.hpp"

namespace fs = std::filesystem;

namespace tessaryl::tableutil {

Result<void, UtilError> delete_table(const std::string& path) {
  // Trailing slashes would make lstat follow a symbolic link; the clean
  // absolute form has none, and a root or empty path never proves a table.
  if (path.empty()) return Err(UtilError::no_table(path));
  const fs::path target = clean_absolute(path);
  if (target == target.root_path() || !proves_table(target)) {
    return Err(UtilError::no_table(path));
  }
  const fs::path doomed = temp_sibling(target, "delete");
  if (auto r = rename_noreplace(target, doomed); !r) {
    return Err(UtilError::io("cannot delete " + path + ": " + r.error().text));
  }
  if (auto r = remove_tree(doomed); !r) {
    return Err(UtilError::io("cannot delete " + path + ": " + r.error().text));
  }
  return ok;
}

}  // namespace tessaryl::tableutil
