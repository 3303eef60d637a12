#include "core/flushgate/flush_gate.hpp"

#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace tessaryl::flushgate {
namespace {

struct Gates {
  std::mutex mu;  // held only for a lookup, never while a gate is waited for
  std::map<std::string, std::shared_ptr<Gate>> by_dir;
};

Gates& gates() {
  // Never destroyed: threads may still take gates while statics are torn down.
  static Gates* g = new Gates;
  return *g;
}

// The path with empty and "." components dropped, so that a/b, a//b/ and
// a/./b give one key. ".." is kept: without resolving links it cannot be
// folded lexically.
std::string key_of(const std::filesystem::path& p) {
  std::filesystem::path key;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    key /= part;
  }
  if (key.empty() && !p.empty()) key = ".";
  return key.native();
}

}  // namespace

std::shared_ptr<Gate> gate(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(path, ec);
  const std::string key = key_of(ec ? path : canon);

  Gates& g = gates();
  std::lock_guard lock(g.mu);
  auto& slot = g.by_dir[key];
  if (!slot) slot = std::make_shared<Gate>();
  return slot;
}

}  // namespace tessaryl::flushgate
