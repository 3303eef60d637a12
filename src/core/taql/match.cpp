/*
 * Matches text against patterns with two engines, both working on code points made by code_points.
 * sql_like and glob_match translate their pattern into a list of Elem and let wildcard test it
 * against the whole text. regex_search has RParse build a tree of Node and Seq, then calls
 * match_seq from successive start positions until one succeeds. match_seq, match_rest and
 * match_node call each other down that tree and share one Memo per search, whose keys hold
 * addresses of its sequences, so the tree must stay unmoved while the memo lives.
 */
#include "core/taql/match.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/taql/unicode.hpp"

namespace tessaryl::taql {
namespace {

using Text = std::u32string;

// Where decode reports length 0, the single byte is taken as a code point of its own value, so
// such input still yields text and the loop advances. The unsigned cast keeps byte 0xFF at U+00FF
// where char is signed.
Text code_points(std::string_view s) {
  Text out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = utf8::decode(s, i, c);
    if (len == 0) {
      c = static_cast<unsigned char>(s[i]);
      len = 1;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// One element of a wildcard pattern: any run, any one character, or a literal.
struct Elem {
  enum class Kind { Run, One, Lit } kind;
  char32_t c = 0;
};

// The table match of `text` against `elems`, O(|text| x |elems|) booleans.
bool wildcard(const Text& text, const std::vector<Elem>& elems) {
  // prev[j] tells whether the text read so far matches the first j elements, and cur is the same
  // row for one more character.
  const std::size_t m = elems.size();
  std::vector<char> prev(m + 1, 0), cur(m + 1, 0);
  prev[0] = 1;
  // Before any text is read, only leading runs match: %%a starts as 1, 1, 1, 0.
  for (std::size_t j = 1; j <= m; ++j)
    prev[j] = prev[j - 1] && elems[j - 1].kind == Elem::Kind::Run;
  for (char32_t c : text) {
    cur[0] = 0;
    for (std::size_t j = 1; j <= m; ++j) {
      const Elem& e = elems[j - 1];
      if (e.kind == Elem::Kind::Run) {
        // The run either takes c as well (prev[j]) or takes nothing (cur[j - 1]). For text ab and
        // pattern %b the rows go 1 1 0, then 0 1 0, then 0 1 1, a match.
        cur[j] = prev[j] || cur[j - 1];
      } else if (e.kind == Elem::Kind::One) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = prev[j - 1] && e.c == c;
      }
    }
    std::swap(prev, cur);
  }
  return prev[m] != 0;
}

// --- Regular expressions ---------------------------------------------------------

struct Node;
using Seq = std::vector<Node>;

// One element of a parsed expression. Children are held by shared_ptr because a Node cannot
// contain itself by value; which fields count depends on kind, and copies share their subtrees.
struct Node {
  enum class Kind { Char, Any, Start, End, Class, Star, Plus, Opt, Group, Alt };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::shared_ptr<Node> atom;  // Star, Plus, Opt
  std::shared_ptr<Seq> left;   // Group (its sequence), Alt
  std::shared_ptr<Seq> right;  // Alt
};

// Nesting of groups beyond this fails the parse (and so matches nothing),
// which bounds the recursion of parsing and matching.
constexpr int kMaxGroups = 64;
// Repetitions, options, groups and alternations beyond this fail the parse
// too: each is one level of recursion when matching.
constexpr int kMaxComplex = 256;

// Recursive-descent parser that reports failure as nullopt. A stray ) at the outermost level is
// not a failure here but stops the parse early, which the caller must detect through done().
class RParse {
 public:
  explicit RParse(Text p) : p_(std::move(p)) {}
  bool done() const { return i_ >= p_.size(); }

  // Folds alternatives to the left: a|b|c becomes Alt(Alt(a, b), c), so they are tried in written
  // order. An empty branch, as in a|, is an empty sequence that matches without consuming.
  std::optional<Seq> parse_alt(int depth) {
    if (depth > kMaxGroups) return std::nullopt;
    std::optional<Seq> seq = parse_seq(depth);
    if (!seq) return std::nullopt;
    while (i_ < p_.size() && p_[i_] == '|') {
      ++i_;
      std::optional<Seq> next = parse_seq(depth);
      if (!next) return std::nullopt;
      if (++complex_ > kMaxComplex) return std::nullopt;
      Node alt{Node::Kind::Alt};
      alt.left = std::make_shared<Seq>(std::move(*seq));
      alt.right = std::make_shared<Seq>(std::move(*next));
      seq = Seq{};
      seq->push_back(std::move(alt));
    }
    return seq;
  }

 private:
  // Reads up to an unconsumed | or ), which parse_alt or the group branch handles. One repetition
  // sign is taken per atom; a sign with no atom before it, as in *a, is an ordinary character.
  std::optional<Seq> parse_seq(int depth) {
    Seq seq;
    while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      const char32_t c = p_[i_++];
      Node atom{Node::Kind::Char};
      if (c == '$') {
        atom.kind = Node::Kind::End;
      } else if (c == '^') {
        atom.kind = Node::Kind::Start;
      } else if (c == '.') {
        atom.kind = Node::Kind::Any;
      } else if (c == '(') {
        std::optional<Seq> inner = parse_alt(depth + 1);
        if (!inner || i_ >= p_.size() || p_[i_] != ')') return std::nullopt;
        ++i_;
        atom.kind = Node::Kind::Group;
        atom.left = std::make_shared<Seq>(std::move(*inner));
      } else if (c == '\\') {
        if (i_ >= p_.size()) return std::nullopt;
        // An escaped character stands for itself whatever it is, so \d matches the letter d.
        atom.c = p_[i_++];
      } else if (c == '[') {
        atom.kind = Node::Kind::Class;
        if (i_ < p_.size() && p_[i_] == '^') {
          atom.negated = true;
          ++i_;
        }
        bool closed = false;
        while (i_ < p_.size()) {
          char32_t lo = p_[i_++];
          if (lo == ']') {
            closed = true;
            break;
          }
          if (lo == '\\') {
            if (i_ >= p_.size()) return std::nullopt;
            lo = p_[i_++];
          }
          char32_t hi = lo;
          // A - just before the closing ] makes no range: [a-] holds a and -.
          if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
            hi = p_[i_ + 1];
            i_ += 2;
          }
          atom.ranges.emplace_back(lo, hi);
        }
        if (!closed) return std::nullopt;
      } else {
        atom.c = c;
      }
      if (atom.kind == Node::Kind::Group && ++complex_ > kMaxComplex) return std::nullopt;
      if (i_ < p_.size() && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?')) {
        if (++complex_ > kMaxComplex) return std::nullopt;
        const char32_t q = p_[i_++];
        Node wrap{q == '*' ? Node::Kind::Star : q == '+' ? Node::Kind::Plus : Node::Kind::Opt};
        wrap.atom = std::make_shared<Node>(std::move(atom));
        seq.push_back(std::move(wrap));
      } else {
        seq.push_back(std::move(atom));
      }
    }
    return seq;
  }

  Text p_;
  std::size_t i_ = 0;
  int complex_ = 0;  // repetitions, options and groups read so far
};

// The outcome of matching the rest of a sequence from (node, position) does
// not depend on how that point was reached (groups and alternations keep
// their first way of matching), so each outcome is computed once per
// search: backtracking over nested repetitions stays polynomial.
struct MemoKey {
  const Seq* seq;
  std::size_t k;
  std::size_t pos;
  bool operator==(const MemoKey&) const = default;
};
struct MemoHash {
  std::size_t operator()(const MemoKey& m) const {
    std::size_t h = std::hash<const void*>()(m.seq);
    h = h * 1000003u ^ m.k;
    return h * 1000003u ^ m.pos;
  }
};
using Memo = std::unordered_map<MemoKey, std::optional<std::size_t>, MemoHash>;

std::optional<std::size_t> match_seq(const Seq& s, std::size_t k, const Text& t, std::size_t pos,
                                     Memo& memo);

bool char_matches(const Node& n, char32_t c) {
  switch (n.kind) {
    case Node::Kind::Char:
      return n.c == c;
    case Node::Kind::Any:
      return true;
    case Node::Kind::Class: {
      bool in = false;
      for (auto [lo, hi] : n.ranges) in = in || (c >= lo && c <= hi);
      return in != n.negated;
    }
    default:
      return false;
  }
}

// Returns the position after the node, or nullopt. Anchors succeed without moving. Only one end is
// reported, so a caller cannot ask a group for a second way: (a|ab)c does not match abc, because a
// is settled on first.
std::optional<std::size_t> match_node(const Node& n, const Text& t, std::size_t pos, Memo& memo) {
  switch (n.kind) {
    case Node::Kind::Char:
    case Node::Kind::Any:
    case Node::Kind::Class:
      if (pos < t.size() && char_matches(n, t[pos])) return pos + 1;
      return std::nullopt;
    case Node::Kind::Start:
      return pos == 0 ? std::optional(pos) : std::nullopt;
    case Node::Kind::End:
      return pos == t.size() ? std::optional(pos) : std::nullopt;
    case Node::Kind::Group:
      return match_seq(*n.left, 0, t, pos, memo);
    case Node::Kind::Alt: {
      if (auto e = match_seq(*n.left, 0, t, pos, memo)) return e;
      return match_seq(*n.right, 0, t, pos, memo);
    }
    default: {
      Seq one{n};
      Memo local;
      return match_seq(one, 0, t, pos, local);
    }
  }
}

std::optional<std::size_t> match_rest(const Seq& s, std::size_t k, const Text& t, std::size_t pos,
                                      Memo& memo);

std::optional<std::size_t> match_seq(const Seq& s, std::size_t k, const Text& t, std::size_t pos,
                                     Memo& memo) {
  const MemoKey key{&s, k, pos};
  // A stored nullopt is a known failure, distinct from a missing key.
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  std::optional<std::size_t> r = match_rest(s, k, t, pos, memo);
  memo.emplace(key, r);
  return r;
}

std::optional<std::size_t> match_rest(const Seq& s, std::size_t k, const Text& t, std::size_t pos,
                                      Memo& memo) {
  // Single-width nodes and anchors are walked in a loop; only repetitions,
  // options, groups and alternations recurse (their count is bounded).
  while (k < s.size()) {
    const Node::Kind kind = s[k].kind;
    if (kind == Node::Kind::Star || kind == Node::Kind::Plus || kind == Node::Kind::Opt ||
        kind == Node::Kind::Group || kind == Node::Kind::Alt)
      break;
    auto e = match_node(s[k], t, pos, memo);
    if (!e) return std::nullopt;
    pos = *e;
    ++k;
  }
  if (k == s.size()) return pos;
  const Node& n = s[k];
  if (n.kind == Node::Kind::Star || n.kind == Node::Kind::Plus) {
    // Collects the end of each repetition greedily, then tries the rest of the sequence from the
    // longest back. For a*ab on aab the ends are 1 and 2; from 2 the next a fails, from 1 the rest
    // matches and gives 3.
    std::vector<std::size_t> ends;
    std::size_t at = pos;
    // A repetition stops as soon as its atom matches without advancing; that
    // empty match still counts as one repetition, so (x?)+ matches "".
    while (auto e = match_node(*n.atom, t, at, memo)) {
      if (*e == at) {
        if (ends.empty()) ends.push_back(at);
        break;
      }
      ends.push_back(*e);
      at = *e;
    }
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      if (auto r = match_seq(s, k + 1, t, *it, memo)) return r;
    }
    // Zero repetitions are the last resort, open to Star but not to Plus.
    if (n.kind == Node::Kind::Star) return match_seq(s, k + 1, t, pos, memo);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Opt) {
    if (auto e = match_node(*n.atom, t, pos, memo)) {
      if (auto r = match_seq(s, k + 1, t, *e, memo)) return r;
    }
    return match_seq(s, k + 1, t, pos, memo);
  }
  auto e = match_node(n, t, pos, memo);
  if (!e) return std::nullopt;
  return match_seq(s, k + 1, t, *e, memo);
}

}  // namespace

bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive) {
  Text t = code_points(text);
  Text p = code_points(pattern);
  if (case_insensitive) {
    // Both sides are folded before the pattern is scanned, so escaped literals are folded too.
    t = unicode::lower(t);
    p = unicode::lower(p);
  }
  std::vector<Elem> elems;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%') {
      elems.push_back({Elem::Kind::Run});
    } else if (p[i] == '_') {
      elems.push_back({Elem::Kind::One});
    } else if (p[i] == '\\' && i + 1 < p.size()) {
      // The backslash is dropped and the next character taken literally, so 50\% matches only the
      // text 50%. A backslash at the very end stands for itself.
      elems.push_back({Elem::Kind::Lit, p[++i]});
    } else {
      elems.push_back({Elem::Kind::Lit, p[i]});
    }
  }
  return wildcard(t, elems);
}

// Has no escape, so a literal * or ? cannot be asked for; brackets are plain characters.
bool glob_match(std::string_view text, std::string_view pattern) {
  std::vector<Elem> elems;
  for (char32_t c : code_points(pattern)) {
    if (c == '*') {
      elems.push_back({Elem::Kind::Run});
    } else if (c == '?') {
      elems.push_back({Elem::Kind::One});
    } else {
      elems.push_back({Elem::Kind::Lit, c});
    }
  }
  return wildcard(code_points(text), elems);
}

bool regex_search(std::string_view text, std::string_view pattern) {
  RParse parser(code_points(pattern));
  std::optional<Seq> seq = parser.parse_alt(0);
  if (!seq || !parser.done()) return false;
  const Text t = code_points(text);
  // Start can succeed only at position 0, so one attempt is enough. ^a|b parses to an Alt node and
  // is therefore still tried at every position.
  const bool anchored = !seq->empty() && seq->front().kind == Node::Kind::Start;
  Memo memo;
  // The end position is included so that empty matches and $ can succeed there.
  for (std::size_t pos = 0; pos <= t.size(); ++pos) {
    if (match_seq(*seq, 0, t, pos, memo)) return true;
    if (anchored) break;
  }
  return false;
}

}  // namespace tessaryl::taql
