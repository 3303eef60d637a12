// What a journal found by reading files of a flush: ranges that hold one
// period over and over, kept so that a range about to be overwritten with
// that period is noted as a pattern without being read again. Sound while
// every write of those files goes through the journal, which forgets what
// is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessaryl::datafile {

class CheckedPeriods {
 public:
  // Keeps in mind that [at, at + length) of the file `name` holds `period`
  // over and over from `period_at` on.
  void note(const std::string& name, std::span<const std::byte> period, std::uint64_t at,
            std::uint64_t length, std::uint64_t period_at);
  // Forgets what was found of [from, to) of the file `name`, which is about
  // to change.
  void forget(const std::string& name, std::uint64_t from, std::uint64_t to);
  // Forgets all of the file `name`.
  void drop(const std::string& name) { files_.erase(name); }
  // Whether all of [from, to) of the file `name` was found to hold `period`
  // over and over from `period_at` on.
  bool holds(const std::string& name, std::uint64_t from, std::uint64_t to,
             std::span<const std::byte> period, std::uint64_t period_at) const;
  // Where the range found to hold `period` from `period_at` on in the file
  // `name` ends when it holds byte `at`; `at` itself when none does.
  std::uint64_t through(const std::string& name, std::uint64_t at,
                        std::span<const std::byte> period, std::uint64_t period_at) const;

 private:
  // Per file: ranges holding one period, each start -> (end, where the
  // period begins modulo its length), as the file holds them now. Ranges of
  // one such origin never overlap or touch; no two overlap.
  struct Checked {
    std::vector<std::byte> period;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  std::map<std::string, Checked> files_;
};

}  // namespace tessaryl::datafile
