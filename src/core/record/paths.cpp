#include "core/record/paths.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessaryl::record {
namespace {

// The components of a path split at '/', empty ones (repeated and trailing
// slashes) left out, and whether it starts at the root.
struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

Components split(std::string_view p) {
  Components c;
  c.rooted = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    if (j > i) c.parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return c;
}

bool ordinary(std::string_view part) { return part != "." && part != ".."; }

// The holder's last component when that is an ordinary name ("." components
// carry no name and are passed over); empty otherwise.
std::string_view last_name(const Components& c) {
  for (auto it = c.parts.rbegin(); it != c.parts.rend(); ++it) {
    if (*it == ".") continue;
    return ordinary(*it) ? *it : std::string_view{};
  }
  return {};
}

// The holder without its last component; "." when it has none to drop (the
// root, or an empty path).
std::string parent_of(std::string_view holder) {
  Components c = split(holder);
  while (!c.parts.empty() && c.parts.back() == ".") c.parts.pop_back();
  if (c.parts.empty()) return ".";
  c.parts.pop_back();
  std::string out = c.rooted ? "/" : "";
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return out;
}

std::string join_normalized(std::string_view base, std::string_view rel) {
  std::string joined(base);
  if (!joined.empty() && !rel.empty()) joined += '/';
  joined += rel;
  return lexical_normalize(joined).string();
}

}  // namespace

std::filesystem::path lexical_normalize(const std::filesystem::path& p) {
  const std::string& text = p.native();
  const Components c = split(text);
  std::vector<std::string_view> out;
  for (std::string_view part : c.parts) {
    if (part == ".") continue;
    if (part == "..") {
      // Never climbs above the root or the start of a relative path.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string result = c.rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result;
}

std::string resolve_subtable(std::string_view stored, const std::filesystem::path& holder) {
  const std::string& holder_text = holder.native();
  std::size_t groups = 0;
  std::string_view rest = stored;
  while (rest.starts_with("./")) {
    rest.remove_prefix(2);
    ++groups;
  }

  if (groups > 0) {
    if (rest.starts_with('/')) return lexical_normalize(std::string(rest)).string();
    // "./" is relative to the holder's parent, "././" to the holder itself.
    return join_normalized(groups == 1 ? parent_of(holder_text) : holder_text, rest);
  }

  if (stored.starts_with('/')) return lexical_normalize(std::string(stored)).string();
  // A reference that already starts with the holder's own name is relative
  // to the holder's parent.
  const Components ref = split(stored);
  const std::string_view name = last_name(split(holder_text));
  if (!name.empty() && !ref.parts.empty() && ref.parts.front() == name)
    return join_normalized(parent_of(holder_text), stored);
  return join_normalized(holder_text, stored);
}

}  // namespace tessaryl::record
