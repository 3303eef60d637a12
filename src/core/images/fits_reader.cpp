#include "core/images/fits_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "core/base/checked.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/utf8.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/measures/measures.hpp"
#include "core/quanta/calendar.hpp"

namespace tessaryl::images {

using record::ArrayValue;
using record::TableRecord;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string text_of(std::span<const std::byte> bytes) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == 'D' || c == 'd') c = 'E';
  }
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  // Decimal syntax only: digits, one point, an exponent.
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'E' || c == 'e' || c == '-' || c == '+'))
      return std::nullopt;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (end != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity and underflow to zero, as strtod gives them.
    d = std::strtod(t.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::optional<CardValue> parse_card_value(std::string_view field) {
  std::string_view s = trim(field);
  if (!s.empty() && s.front() == '\'') {
    std::string out;
    std::size_t i = 1;
    while (i < s.size()) {
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          out.push_back('\'');
          i += 2;
          continue;
        }
        break;
      }
      out.push_back(s[i++]);
    }
    return CardValue(std::string(trim_end(out)));
  }
  s = trim(s.substr(0, s.find('/')));
  if (s.empty()) return std::nullopt;
  if (s == "T") return CardValue(true);
  if (s == "F") return CardValue(false);
  if (s.find_first_of(".EeDd") != std::string_view::npos) {
    if (auto d = parse_float(s)) return CardValue(*d);
    return CardValue(UnparsedCard{fmt::format("bad float {}", debug::quote(s))});
  }
  if (auto i = parse_int(s)) return CardValue(*i);
  return CardValue(UnparsedCard{fmt::format("bad integer {}", debug::quote(s))});
}

void FitsHeader::add(HeaderCard card) {
  auto [it, inserted] = index_.try_emplace(card.keyword, cards_.size());
  if (!inserted) {
    replaced_[it->second] = true;
    it->second = cards_.size();
  }
  cards_.push_back(std::move(card));
  replaced_.push_back(false);
}

void FitsHeader::finish() {
  std::vector<HeaderCard> kept;
  index_.clear();
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (replaced_[i]) continue;
    index_[cards_[i].keyword] = kept.size();
    kept.push_back(std::move(cards_[i]));
  }
  cards_ = std::move(kept);
  replaced_.assign(cards_.size(), false);
}

const HeaderCard* FitsHeader::find(std::string_view keyword) const {
  auto it = index_.find(std::string(keyword));
  return it == index_.end() ? nullptr : &cards_[it->second];
}

Result<const CardValue*, ImageError> FitsHeader::parsed(std::string_view keyword) const {
  const HeaderCard* c = find(keyword);
  if (!c || !c->value) return static_cast<const CardValue*>(nullptr);
  if (auto* u = std::get_if<UnparsedCard>(&*c->value))
    return Err(ImageError::malformed_card(path_, c->offset, u->reason));
  return &*c->value;
}

Result<std::optional<double>, ImageError> FitsHeader::number(std::string_view keyword) const {
  TRY_ASSIGN(const CardValue* v, parsed(keyword));
  if (!v) return std::optional<double>();
  if (auto* i = std::get_if<std::int64_t>(v)) return std::optional<double>(double(*i));
  if (auto* d = std::get_if<double>(v)) return std::optional<double>(*d);
  return std::optional<double>();
}

Result<std::optional<std::string>, ImageError> FitsHeader::text(std::string_view keyword) const {
  TRY_ASSIGN(const CardValue* v, parsed(keyword));
  if (!v) return std::optional<std::string>();
  if (auto* s = std::get_if<std::string>(v)) return std::optional<std::string>(*s);
  return std::optional<std::string>();
}

Result<std::optional<bool>, ImageError> FitsHeader::logical(std::string_view keyword) const {
  TRY_ASSIGN(const CardValue* v, parsed(keyword));
  if (!v) return std::optional<bool>();
  if (auto* b = std::get_if<bool>(v)) return std::optional<bool>(*b);
  return std::optional<bool>();
}

Result<std::optional<double>, ImageError> FitsHeader::axis_number(std::string_view prefix,
                                                                  std::size_t axis) const {
  return number(fmt::format("{}{}", prefix, axis));
}

Result<ParsedHeader, ImageError> parse_header(std::span<const std::byte> file,
                                              std::string_view path) {
  static constexpr std::string_view kSimple = "SIMPLE  =";
  if (file.size() < kFitsCard || std::memcmp(file.data(), kSimple.data(), kSimple.size()) != 0)
    return Err(ImageError::not_fits(path, "no SIMPLE card"));
  ParsedHeader out;
  out.header.set_path(std::string(path));
  for (std::uint64_t block = 0; block + kFitsBlock <= file.size(); block += kFitsBlock) {
    for (std::uint64_t at = block; at < block + kFitsBlock; at += kFitsCard) {
      const auto card = file.subspan(at, kFitsCard);
      HeaderCard c;
      c.keyword = std::string(trim_end(text_of(card.first(8))));
      c.offset = at;
      if (c.keyword == "END") {
        out.header.finish();
        out.data_start = block + kFitsBlock;
        return out;
      }
      if (c.keyword.empty() || c.keyword == "COMMENT" || c.keyword == "HISTORY") continue;
      if (card[8] == std::byte{'='}) c.value = parse_card_value(text_of(card.subspan(9)));
      out.header.add(std::move(c));
    }
  }
  return Err(ImageError::not_fits(path, "no END card"));
}

namespace {

// A whole number in [lo, hi], for the cards that give counts.
std::optional<std::int64_t> whole(double v, double lo, double hi) {
  if (!(v >= lo && v <= hi) || v != std::trunc(v)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

Result<FitsLayout, ImageError> check_header(const FitsHeader& h, std::uint64_t data_start,
                                            std::uint64_t file_size) {
  const std::string& path = h.path();
  auto unsupported = [&](std::string_view reason) {
    return Err(ImageError::unsupported(path, reason));
  };
  TRY_ASSIGN(auto simple, h.logical("SIMPLE"));
  if (simple != true) return unsupported("SIMPLE is not T");
  TRY_ASSIGN(auto groups, h.logical("GROUPS"));
  if (groups == true) return unsupported("random-groups records");
  if (const HeaderCard* x = h.find("XTENSION"); x && x->value) return unsupported("extension HDUs");
  TRY_ASSIGN(auto naxis_v, h.number("NAXIS"));
  const auto naxis = naxis_v ? whole(*naxis_v, 0, kFitsMaxAxes) : std::nullopt;
  if (!naxis) return unsupported("missing/absurd NAXIS");
  if (*naxis == 0) return unsupported("no data array (NAXIS = 0)");

  FitsLayout l;
  l.data_start = data_start;
  l.shape.assign(static_cast<std::size_t>(*naxis), 1);
  for (std::int64_t k = 1; k <= *naxis; ++k) {
    TRY_ASSIGN(auto n, h.axis_number("NAXIS", k));
    if (!n) return unsupported(fmt::format("missing NAXIS{}", k));
    const auto len = whole(*n, 0, std::numeric_limits<std::uint32_t>::max());
    if (!len)
      return Err(ImageError::bad_shape(
          path, fmt::format("NAXIS{} = {} is not a whole number from 0 to {}", k,
                            debug::float_text(*n), std::numeric_limits<std::uint32_t>::max())));
    l.shape[static_cast<std::size_t>(*naxis - k)] = static_cast<std::uint64_t>(*len);
  }
  const auto product = checked_product(std::span<const std::uint64_t>(l.shape));
  if (!product)
    return Err(ImageError::bad_shape(path, "the product of the NAXISn overflows 64 bits"));
  l.pixels = *product;

  TRY_ASSIGN(auto bitpix, h.number("BITPIX"));
  if (!bitpix) return unsupported("missing BITPIX");
  const auto bp = whole(*bitpix, -64, 64);
  if (!bp || (*bp != 8 && *bp != 16 && *bp != 32 && *bp != 64 && *bp != -32 && *bp != -64))
    return unsupported(fmt::format("BITPIX {}", debug::positional_text(*bitpix)));
  l.bitpix = static_cast<std::int32_t>(*bp);

  TRY_ASSIGN(auto pcount, h.number("PCOUNT"));
  if (pcount && *pcount != 0)
    return unsupported(
        fmt::format("PCOUNT {} in a primary image", debug::positional_text(*pcount)));
  TRY_ASSIGN(auto gcount, h.number("GCOUNT"));
  if (gcount && *gcount != 1)
    return unsupported(
        fmt::format("GCOUNT {} in a primary image", debug::positional_text(*gcount)));

  const auto len = checked_mul(l.pixels, static_cast<std::uint64_t>(std::abs(l.bitpix) / 8));
  if (!len) return Err(ImageError::bad_shape(path, "the data size overflows 64 bits"));
  l.data_len = *len;
  const auto end = checked_add(data_start, l.data_len);
  if (!end || *end > file_size)
    return Err(ImageError::fits_data(
        path, fmt::format("data region {}..{} exceeds file length {}", data_start,
                          end.value_or(std::numeric_limits<std::uint64_t>::max()), file_size)));

  TRY_ASSIGN(auto bscale, h.number("BSCALE"));
  TRY_ASSIGN(auto bzero, h.number("BZERO"));
  l.bscale = bscale.value_or(1.0);
  l.bzero = bzero.value_or(0.0);
  if (l.bitpix > 0) {
    TRY_ASSIGN(auto blank, h.number("BLANK"));
    if (blank) {
      // A BLANK beyond the 64-bit range marks nothing (the upper bound is the
      // largest double below 2^63, so the conversion is defined).
      l.blank = whole(*blank, -9223372036854775808.0, 9223372036854774784.0);
    }
  }
  return l;
}

namespace {

enum class Family { None, Equatorial, Galactic, Ecliptic, Supergalactic };

struct AxisType {
  std::string ctype;
  std::string base;  // before the first '-'
  std::string code;  // the algorithm code after the dashes
  Family family = Family::None;
  bool longitude = false;
};

AxisType axis_type(std::string ctype) {
  AxisType t;
  t.ctype = ctype;
  const std::size_t dash = ctype.find('-');
  t.base = std::string(trim(std::string_view(ctype).substr(0, dash)));
  if (dash != std::string::npos) {
    std::string_view rest = std::string_view(ctype).substr(dash);
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    t.code = std::string(trim(rest));
  }
  static const struct {
    std::string_view base;
    Family family;
    bool longitude;
  } kTypes[] = {
      {"RA", Family::Equatorial, true},      {"DEC", Family::Equatorial, false},
      {"GLON", Family::Galactic, true},      {"GLAT", Family::Galactic, false},
      {"ELON", Family::Ecliptic, true},      {"ELAT", Family::Ecliptic, false},
      {"SLON", Family::Supergalactic, true}, {"SLAT", Family::Supergalactic, false},
  };
  for (const auto& k : kTypes) {
    if (t.base == k.base) {
      t.family = k.family;
      t.longitude = k.longitude;
    }
  }
  return t;
}

bool holds_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

// The direction frame of a celestial pair: ICRS, FK5 at J2000 or FK4 at B1950.
Result<std::string, ImageError> direction_frame(const FitsHeader& h, Family family) {
  const std::string& path = h.path();
  std::string code;
  switch (family) {
    case Family::Galactic:
      code = "GALACTIC";
      break;
    case Family::Ecliptic:
      code = "ECLIPTIC";
      break;
    case Family::Supergalactic:
      code = "SUPERGALACTIC";
      break;
    default: {
      TRY_ASSIGN(auto radesys, h.text("RADESYS"));
      if (!radesys) {
        TRY_ASSIGN(radesys, h.text("RADECSYS"));
      }
      TRY_ASSIGN(auto equinox, h.number("EQUINOX"));
      if (!equinox) {
        TRY_ASSIGN(equinox, h.number("EPOCH"));
      }
      std::string sys = radesys ? std::string(trim(*radesys)) : "";
      if (sys.empty()) sys = !equinox ? "ICRS" : *equinox < 1984.0 ? "FK4" : "FK5";
      if (sys == "ICRS") {
        code = "ICRS";
      } else if (sys == "FK4") {
        // FK4's equinox defaults to B1950, the one frame of it that is kept.
        const double eq = equinox.value_or(1950.0);
        if (eq != 1950.0)
          return Err(ImageError::unsupported(
              path, fmt::format("FK4 frame at equinox {} (only B1950 is supported)",
                                debug::positional_text(eq))));
        code = "B1950";
      } else if (sys == "FK5") {
        const double eq = equinox.value_or(2000.0);
        if (eq != 2000.0)
          return Err(ImageError::unsupported(
              path, fmt::format("FK5 frame at equinox {} (only J2000 is supported)",
                                debug::positional_text(eq))));
        code = "J2000";
      } else {
        return Err(ImageError::unsupported(
            path, fmt::format("RADESYS {} (ICRS, FK5 J2000 and FK4 B1950 are supported)",
                              debug::quote(sys))));
      }
    }
  }
  auto normalised = measures::normalize_dir_refer(code);
  if (!normalised)
    return Err(ImageError::unsupported(path, fmt::format("direction frame {}", code)));
  return *normalised;
}

// Decimal digits of `s` from `at`, exactly `n` of them; none otherwise.
std::optional<std::int64_t> digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The MJD of a DATE-OBS value: "YYYY-MM-DD" with an optional
// "Thh:mm:ss[.s...]", or the older "DD/MM/YY" of the 1900s. None for
// anything else.
std::optional<double> date_obs_mjd(std::string_view text) {
  const std::string_view s = trim(text);
  std::optional<std::int64_t> y, m, d;
  double seconds = 0;
  if (s.size() == 8 && s[2] == '/' && s[5] == '/') {
    d = digits(s, 0, 2);
    m = digits(s, 3, 2);
    const auto yy = digits(s, 6, 2);
    if (yy) y = 1900 + *yy;
  } else if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    y = digits(s, 0, 4);
    m = digits(s, 5, 2);
    d = digits(s, 8, 2);
    if (s.size() > 10) {
      const auto hh = digits(s, 11, 2);
      const auto mm = digits(s, 14, 2);
      if (s[10] != 'T' || s.size() < 19 || s[13] != ':' || s[16] != ':' || !hh || !mm || *hh > 23 ||
          *mm > 59)
        return std::nullopt;
      const auto ss = parse_float(s.substr(17));
      if (!ss || !(*ss >= 0 && *ss < 61) || s[17] == '+' || s[17] == '-') return std::nullopt;
      seconds = double(*hh) * 3600 + double(*mm) * 60 + *ss;
    }
  }
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return double(quanta::civil_days(*y, *m, *d) + 40587) + seconds / 86400.0;
}

// The time scale a TIMESYS value names; UTC for the rest.
std::string time_scale(std::string_view timesys) {
  if (timesys == "TAI" || timesys == "IAT") return "TAI";
  if (timesys == "TT" || timesys == "TDT" || timesys == "ET") return "TT";
  if (timesys == "TDB" || timesys == "UT1" || timesys == "TCG" || timesys == "TCB")
    return std::string(timesys);
  return "UTC";
}

// A card's text or number; none also when its value does not parse, for
// the cards that describe the observation, which never stop an image from
// opening.
std::optional<std::string> lenient_text(const FitsHeader& h, std::string_view keyword) {
  auto v = h.text(keyword);
  return v ? *v : std::nullopt;
}

std::optional<double> lenient_number(const FitsHeader& h, std::string_view keyword) {
  auto v = h.number(keyword);
  return v && *v && std::isfinite(**v) ? *v : std::nullopt;
}

// Telescope, observer and observation date (DATE-OBS, else MJD-OBS, in the
// TIMESYS scale). Values that do not read as such are left unknown.
ObsInfo obs_info(const FitsHeader& h) {
  ObsInfo obs;
  obs.telescope = std::string(trim(lenient_text(h, "TELESCOP").value_or("")));
  obs.observer = std::string(trim(lenient_text(h, "OBSERVER").value_or("")));
  if (auto date = lenient_text(h, "DATE-OBS")) obs.date_mjd = date_obs_mjd(*date);
  if (!obs.date_mjd) obs.date_mjd = lenient_number(h, "MJD-OBS");
  obs.date_refer = time_scale(trim(lenient_text(h, "TIMESYS").value_or("")));
  return obs;
}

}  // namespace

Result<CoordinateSystem, ImageError> from_fits(const FitsHeader& h, std::size_t naxes) {
  const std::string& path = h.path();
  auto unsupported = [&](std::string reason) { return Err(ImageError::unsupported(path, reason)); };
  CoordinateSystem cs;
  cs.naxes = naxes;
  cs.obs = obs_info(h);

  std::vector<AxisType> types;
  std::vector<std::size_t> lon, lat;
  for (std::size_t k = 0; k < naxes; ++k) {
    TRY_ASSIGN(auto ctype, h.text(fmt::format("CTYPE{}", k + 1)));
    types.push_back(axis_type(ctype.value_or("")));
    if (types.back().family != Family::None) (types.back().longitude ? lon : lat).push_back(k);
  }
  const bool celestial = !lon.empty() || !lat.empty();
  if (celestial &&
      (lon.size() != 1 || lat.size() != 1 || types[lon[0]].family != types[lat[0]].family)) {
    std::string list;
    for (const AxisType& t : types) {
      if (t.family != Family::None) list += (list.empty() ? "" : ", ") + debug::quote(t.ctype);
    }
    return unsupported(
        fmt::format("celestial axes {} do not form one longitude/latitude pair", list));
  }
  const std::size_t ilon = celestial ? lon[0] : naxes, ilat = celestial ? lat[0] : naxes;

  // Per axis: reference values, pixels, increments and the unit factor.
  std::vector<double> crval(naxes), crpix(naxes), cdelt(naxes), factor(naxes, 1.0);
  for (std::size_t k = 0; k < naxes; ++k) {
    if (k == ilon || k == ilat) {
      TRY_ASSIGN(auto cunit, h.text(fmt::format("CUNIT{}", k + 1)));
      const std::string unit = cunit && !trim(*cunit).empty() ? *cunit : "deg";
      auto f = radians_per(unit);
      if (!f)
        return unsupported(
            fmt::format("CUNIT{} {} is not an angle unit", k + 1, debug::quote(unit)));
      factor[k] = *f;
    }
    TRY_ASSIGN(auto v, h.axis_number("CRVAL", k + 1));
    TRY_ASSIGN(auto p, h.axis_number("CRPIX", k + 1));
    TRY_ASSIGN(auto d, h.axis_number("CDELT", k + 1));
    crval[k] = v.value_or(0.0);
    crpix[k] = p.value_or(0.0) - 1.0;
    cdelt[k] = d.value_or(1.0);
  }

  // The linear transform: m[i][j] multiplies (p_j - crpix_j) for axis i.
  std::vector<std::vector<double>> m(naxes, std::vector<double>(naxes, 0.0));
  bool has_pc = false, has_cd = false;
  std::vector<bool> cd_row(naxes, false);
  for (std::size_t i = 0; i < naxes; ++i) {
    m[i][i] = 1.0;
    for (std::size_t j = 0; j < naxes; ++j) {
      TRY_ASSIGN(auto pc, h.number(fmt::format("PC{}_{}", i + 1, j + 1)));
      TRY_ASSIGN(auto cd, h.number(fmt::format("CD{}_{}", i + 1, j + 1)));
      has_pc |= pc.has_value();
      has_cd |= cd.has_value();
      cd_row[i] = cd_row[i] || cd.has_value();
    }
  }
  if (has_pc && has_cd) return unsupported("both a PC and a CD matrix");
  for (std::size_t i = 0; i < naxes; ++i) {
    for (std::size_t j = 0; j < naxes; ++j) {
      if (has_pc) {
        TRY_ASSIGN(auto pc, h.number(fmt::format("PC{}_{}", i + 1, j + 1)));
        if (pc) m[i][j] = *pc;
      } else if (has_cd && cd_row[i]) {
        TRY_ASSIGN(auto cd, h.number(fmt::format("CD{}_{}", i + 1, j + 1)));
        m[i][j] = cd.value_or(0.0);
      }
    }
    // CD replaces CDELT; an axis without CD cards keeps a unit diagonal.
    if (has_cd) cdelt[i] = 1.0;
  }
  for (std::size_t k = 0; k < naxes; ++k) {
    TRY_ASSIGN(auto crota, h.axis_number("CROTA", k + 1));
    if (!crota || *crota == 0.0) continue;
    if (has_pc || has_cd)
      return unsupported(fmt::format("CROTA{} together with a PC or CD matrix", k + 1));
    if (k != ilat)
      return unsupported(
          fmt::format("CROTA{} on an axis that is not the celestial latitude", k + 1));
    const double rho = *crota * std::numbers::pi / 180.0;
    const double ratio = (cdelt[ilat] * factor[ilat]) / (cdelt[ilon] * factor[ilon]);
    m[ilon][ilon] = std::cos(rho);
    m[ilon][ilat] = -std::sin(rho) * ratio;
    m[ilat][ilon] = std::sin(rho) / ratio;
    m[ilat][ilat] = std::cos(rho);
  }
  for (std::size_t i = 0; i < naxes; ++i) {
    for (std::size_t j = 0; j < naxes; ++j) {
      const bool pair = (i == ilon && j == ilat) || (i == ilat && j == ilon);
      if (i != j && !pair && m[i][j] != 0.0)
        return unsupported(fmt::format("a PC/CD term coupling axes {} and {}", i + 1, j + 1));
    }
  }

  if (celestial) {
    const AxisType& tl = types[ilon];
    const AxisType& tb = types[ilat];
    for (const AxisType* t : {&tl, &tb}) {
      if (t->code != "SIN")
        return unsupported(fmt::format("projection {} of {} (SIN is implemented)",
                                       debug::quote(t->code), debug::quote(t->ctype)));
    }
    for (int p = 1; p <= 2; ++p) {
      TRY_ASSIGN(auto pv, h.number(fmt::format("PV{}_{}", ilat + 1, p)));
      if (pv && *pv != 0.0)
        return unsupported(
            fmt::format("SIN projection parameter PV{}_{} (the slant form)", ilat + 1, p));
    }
    TRY_ASSIGN(auto lonpole, h.number("LONPOLE"));
    if (lonpole && *lonpole != 180.0)
      return unsupported(fmt::format("LONPOLE {}", debug::positional_text(*lonpole)));
    Direction d;
    d.name = "direction0";
    TRY_ASSIGN(d.system, direction_frame(h, tl.family));
    d.projection = "SIN";
    d.units = {"rad", "rad"};
    d.crval = {crval[ilon] * factor[ilon], crval[ilat] * factor[ilat]};
    d.crpix = {crpix[ilon], crpix[ilat]};
    d.cdelt = {cdelt[ilon] * factor[ilon], cdelt[ilat] * factor[ilat]};
    d.pc = {m[ilon][ilon], m[ilon][ilat], m[ilat][ilon], m[ilat][ilat]};
    d.lon_axis = ilon;
    d.lat_axis = ilat;
    cs.coordinates.emplace_back(std::move(d));
  }

  // Coordinates are numbered by their position in the system, as the
  // record's pixelmap/worldmap entries that go with them are.
  for (std::size_t k = 0; k < naxes; ++k) {
    if (k == ilon || k == ilat) continue;
    PerAxis p;
    p.crval = {crval[k]};
    p.crpix = {crpix[k]};
    p.cdelt = {cdelt[k]};
    p.pc = {m[k][k]};
    p.pixel_axes = {k};
    const std::string& ctype = types[k].ctype;
    if (holds_any(ctype, {"STOKES"})) {
      p.name = fmt::format("stokes{}", cs.coordinates.size());
      TRY_ASSIGN(auto n, h.axis_number("NAXIS", k + 1));
      // FITS defines twelve Stokes codes; the cap bounds the names of an
      // axis whose length an empty image does not check against its data.
      const double count = std::clamp(n.value_or(1.0), 1.0, 64.0);
      for (std::size_t j = 0; j < static_cast<std::size_t>(count); ++j) {
        const double code = crval[k] + (double(j) - crpix[k]) * cdelt[k] * m[k][k];
        const double r = std::round(code);
        p.stokes.push_back(std::abs(r) < 1e9 ? stokes_letters(static_cast<std::int64_t>(r))
                                             : fmt::format("S{}", debug::positional_text(code)));
      }
    } else if (holds_any(ctype, {"FREQ", "VRAD", "VELO", "VOPT", "FELO", "ZOPT", "WAVE", "AWAV"})) {
      p.name = fmt::format("spectral{}", cs.coordinates.size());
      // The world type and unit are kept, so that the axis is written back
      // as the type it was read as.
      for (std::string_view t : {"FREQ", "VRAD", "VELO", "VOPT", "FELO", "ZOPT", "WAVE", "AWAV"}) {
        if (ctype.find(t) == std::string::npos) continue;
        p.spectral_type = std::string(t);
        break;
      }
      TRY_ASSIGN(auto cunit, h.text(fmt::format("CUNIT{}", k + 1)));
      const std::string_view given = cunit ? trim(*cunit) : std::string_view();
      const std::string_view type = p.spectral_type;
      p.unit = !given.empty()                     ? std::string(given)
               : type == "FREQ"                   ? "Hz"
               : type == "WAVE" || type == "AWAV" ? "m"
               : type == "ZOPT"                   ? ""
                                                  : "m/s";
      // RESTFREQ is the older spelling.
      p.restfreq =
          lenient_number(h, "RESTFRQ").value_or(lenient_number(h, "RESTFREQ").value_or(0.0));
      p.frame = spectral_frame(trim(lenient_text(h, "SPECSYS").value_or("")));
    } else {
      p.name = fmt::format("linear{}", cs.coordinates.size());
    }
    cs.coordinates.emplace_back(std::move(p));
  }
  return cs;
}

namespace {

// SPECSYS values and the frequency frames they name.
constexpr std::pair<std::string_view, std::string_view> kSpecsysFrames[] = {
    {"TOPOCENT", "TOPO"}, {"GEOCENTR", "GEO"},     {"BARYCENT", "BARY"},   {"LSRK", "LSRK"},
    {"LSRD", "LSRD"},     {"GALACTOC", "GALACTO"}, {"LOCALGRP", "LGROUP"}, {"CMBDIPOL", "CMB"},
    {"SOURCE", "REST"},   {"HELIOCEN", "BARY"}};

}  // namespace

std::string spectral_frame(std::string_view specsys) {
  for (const auto& [name, frame] : kSpecsysFrames)
    if (specsys == name) return std::string(frame);
  return "";
}

std::string specsys_of(std::string_view frame) {
  for (const auto& [name, f] : kSpecsysFrames)
    if (frame == f) return std::string(name);
  return "";
}

Result<TableRecord, ImageError> fits_imageinfo(const FitsHeader& h) {
  TableRecord info;
  info.set("imagetype", "Intensity");
  info.set("objectname", "");
  TRY_ASSIGN(auto bmaj, h.number("BMAJ"));
  TRY_ASSIGN(auto bmin, h.number("BMIN"));
  TRY_ASSIGN(auto bpa, h.number("BPA"));
  if (bmaj || bmin || bpa) {
    auto q = [](double v, const char* unit) {
      TableRecord r;
      r.set("value", v);
      r.set("unit", unit);
      return r;
    };
    TableRecord beam;
    if (bmaj) beam.set("major", q(*bmaj * 3600.0, "arcsec"));
    if (bmin) beam.set("minor", q(*bmin * 3600.0, "arcsec"));
    if (bpa) beam.set("positionangle", q(*bpa, "deg"));
    info.set("restoringbeam", std::move(beam));
  }
  return info;
}

Result<std::shared_ptr<const FitsImage>, ImageError> FitsImage::open(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return Err(ImageError::fits_io(path, "file name contained an unexpected NUL byte"));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(ImageError::fits_io(path, SysError::from_errno(errno).text));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Err(ImageError::fits_io(path, SysError::from_errno(errno).text));
  const auto file_size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  // The header is read, not mapped: mapping and unmapping a whole file costs
  // more than reading its few header blocks. Blocks are read in growing runs
  // until one holds END.
  std::vector<std::byte> head;
  std::uint64_t want = std::min<std::uint64_t>(file_size, 4 * kFitsBlock);
  ParsedHeader parsed;
  for (;;) {
    const std::uint64_t have = head.size();
    head.resize(static_cast<std::size_t>(want));
    auto r = datafile::pread_full(fd.get(), have, std::span(head).subspan(have));
    if (!r) return Err(ImageError::fits_io(path, r.error().text));
    if (!*r) return Err(ImageError::fits_io(path, "the file shrank while it was read"));
    auto p = parse_header(head, path);
    if (p) {
      parsed = std::move(*p);
      break;
    }
    const bool no_simple = p.error().message().ends_with("(no SIMPLE card)");
    if (head.size() >= file_size || no_simple) return Err(std::move(p).error());
    want = std::min<std::uint64_t>(file_size, std::max<std::uint64_t>(2 * head.size(), kFitsBlock));
  }
  std::shared_ptr<FitsImage> img(new FitsImage());
  img->path_ = path;
  img->fd_ = std::move(fd);
  img->header_ = std::move(parsed.header);
  TRY_ASSIGN(img->layout_, check_header(img->header_, parsed.data_start, file_size));
  TRY_ASSIGN(img->coordsys_, from_fits(img->header_, img->layout_.shape.size()));
  TRY_ASSIGN(img->imageinfo_, fits_imageinfo(img->header_));
  TRY_ASSIGN(auto bunit, img->header_.text("BUNIT"));
  img->bunit_ = bunit.value_or("");
  return std::shared_ptr<const FitsImage>(std::move(img));
}

RawPixels::~RawPixels() { ::munmap(base_, len_); }

bool FitsImage::stored_bytes_are_values() const {
  return layout_.bitpix < 0 && layout_.bscale == 1.0 && layout_.bzero == 0.0;
}

Result<std::unique_ptr<RawPixels>, ImageError> FitsImage::map_stored_pixels() const {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = layout_.data_start / page * page;
  const std::uint64_t skip = layout_.data_start - start;
  const std::uint64_t len = skip + layout_.data_len;
  // The file may have been cut since it was opened: pages beyond its end
  // would fault when read.
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    return Err(ImageError::fits_io(path_, SysError::from_errno(errno).text));
  if (static_cast<std::uint64_t>(st.st_size) < layout_.data_start + layout_.data_len)
    return Err(ImageError::fits_io(path_, "the file ends before its pixel data"));
  void* base = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_.get(),
                      static_cast<off_t>(start));
  if (base == MAP_FAILED) return Err(ImageError::fits_io(path_, SysError::from_errno(errno).text));
  return std::unique_ptr<RawPixels>(new RawPixels(base, len, skip));
}

PixelType FitsImage::pixel_type() const {
  const bool scaled = layout_.bscale != 1.0 || layout_.bzero != 0.0;
  return layout_.bitpix == -32 && !scaled ? PixelType::Float32 : PixelType::Float64;
}

namespace {

template <class Raw>
Raw load_be(const std::byte* p) {
  Raw v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(Raw) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(Raw) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(Raw) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

// Widens n stored values of type Raw, read into the tail of `out`, into
// doubles from its front. Element i is read before out[i] is written, and
// out[i] ends before the stored element i + 1 begins, so nothing unread is
// overwritten.
template <class Raw, class F>
void widen_in_place(std::byte* out, std::uint64_t n, F value_of) {
  const std::byte* in = out + n * (8 - sizeof(Raw));
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = value_of(load_be<Raw>(in + i * sizeof(Raw)));
    std::memcpy(out + 8 * i, &v, 8);
  }
}

template <class Int, class Raw>
void widen_ints(std::byte* out, std::uint64_t n, double bscale, double bzero,
                std::optional<std::int64_t> blank) {
  const bool identity = bscale == 1.0 && bzero == 0.0;
  widen_in_place<Raw>(out, n, [&](Raw raw) {
    const Int v = static_cast<Int>(raw);
    if (blank && static_cast<std::int64_t>(v) == *blank)
      return std::numeric_limits<double>::quiet_NaN();
    return identity ? double(v) : bscale * double(v) + bzero;
  });
}

}  // namespace

Result<void, ImageError> FitsImage::read_stored(std::uint64_t offset,
                                                std::span<std::byte> out) const {
  auto r = datafile::pread_full(fd_.get(), layout_.data_start + offset, out);
  if (!r) return Err(ImageError::fits_io(path_, r.error().text));
  if (!*r) return Err(ImageError::fits_data(path_, "the file ends inside the data region"));
  return ok;
}

Result<void, ImageError> FitsImage::decode_into(std::span<std::byte> out) const {
  return decode_range(0, out);
}

Result<void, ImageError> FitsImage::decode_range(std::uint64_t first,
                                                 std::span<std::byte> out) const {
  const std::uint64_t width = pixel_type() == PixelType::Float32 ? 4 : 8;
  const std::uint64_t n = out.size() / width;
  if (n == 0) return ok;
  const std::uint64_t stored_width = static_cast<std::uint64_t>(std::abs(layout_.bitpix)) / 8;
  const std::size_t stored = static_cast<std::size_t>(n * stored_width);
  std::byte* o = out.data();
  // The stored bytes go to the end of `out` (all of it for 8-byte values
  // and unscaled float32), then are converted in place.
  auto r = datafile::pread_full(fd_.get(), layout_.data_start + first * stored_width,
                                out.subspan(out.size() - stored));
  if (!r) return Err(ImageError::fits_io(path_, r.error().text));
  if (!*r) return Err(ImageError::fits_data(path_, "the file ends inside the data region"));
  const double s = layout_.bscale, z = layout_.bzero;
  if (pixel_type() == PixelType::Float32) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t v = load_be<std::uint32_t>(o + 4 * i);
      std::memcpy(o + 4 * i, &v, 4);
    }
    return ok;
  }
  switch (layout_.bitpix) {
    case -32:
      widen_in_place<std::uint32_t>(
          o, n, [&](std::uint32_t raw) { return s * double(std::bit_cast<float>(raw)) + z; });
      break;
    case -64: {
      const bool identity = s == 1.0 && z == 0.0;
      widen_in_place<std::uint64_t>(o, n, [&](std::uint64_t raw) {
        const double v = std::bit_cast<double>(raw);
        return identity ? v : s * v + z;
      });
      break;
    }
    case 8:
      widen_ints<std::uint8_t, std::uint8_t>(o, n, s, z, layout_.blank);
      break;
    case 16:
      widen_ints<std::int16_t, std::uint16_t>(o, n, s, z, layout_.blank);
      break;
    case 32:
      widen_ints<std::int32_t, std::uint32_t>(o, n, s, z, layout_.blank);
      break;
    default:
      widen_ints<std::int64_t, std::uint64_t>(o, n, s, z, layout_.blank);
      break;
  }
  return ok;
}

Result<ArrayValue, ImageError> FitsImage::decode() const {
  ArrayValue a;
  for (std::uint64_t n : layout_.shape) a.shape.push_back(static_cast<std::uint32_t>(n));
  const std::size_t n = static_cast<std::size_t>(layout_.pixels);
  if (pixel_type() == PixelType::Float32) {
    std::vector<float> v(n);
    TRY(decode_into(std::as_writable_bytes(std::span(v))));
    a.data = record::ArrayData(std::move(v));
  } else {
    std::vector<double> v(n);
    TRY(decode_into(std::as_writable_bytes(std::span(v))));
    a.data = record::ArrayData(std::move(v));
  }
  return a;
}

}  // namespace tessaryl::images
