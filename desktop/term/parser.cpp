/*
 * Turns a byte stream into handler calls: text, controls, and escape, CSI, OSC and DCS sequences.
 * advance() takes long runs of text and string bodies in bulk and hands the other bytes to byte(),
 * which switches on state_. All progress lives in members, so input may be cut anywhere, even
 * inside a character or a sequence. Parameters and intermediates gather until a final byte
 * dispatches them, whereas string bodies gather in str_ until end_string() delivers them whole.
 * Bytes of 0x80 and up met in Ground go through utf8().
 */
#include "desktop/term/parser.hpp"

namespace term {

// Counts parameters without their colon-joined parts: "4:3;1" is stored as 4, 3, 1 with only the 3
// marked sub, so the result is 2.
std::size_t Params::top_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (!sub[i]) ++n;
  return n;
}

// Maps a top-level position to its slot: in "4:3;1" position 1 is slot 2. When there is none it
// returns count, which get() takes as missing.
std::size_t Params::top_index(std::size_t want) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (sub[i]) continue;
    if (n == want) return i;
    ++n;
  }
  return count;
}

// A written 0 gives the default just as a missing parameter does.
std::uint16_t Params::get(std::size_t i, std::uint16_t def) const {
  std::size_t at = top_index(i);
  if (at >= count || value[at] == 0) return def;
  return value[at];
}

void Parser::reset() {
  state_ = State::Ground;
  need_ = have_ = 0;
  clear_sequence();
  str_.clear();
  str_.shrink_to_fit();
  str_overflow_ = false;
  in_dcs_ = false;
}

void Parser::clear_sequence() {
  params_ = Params{};
  param_started_ = false;
  next_sub_ = false;
  dropping_ = false;
  too_many_ = false;
  inter_ = Intermediates{};
  inter_overflow_ = false;
}

// Returns how many bytes were used. That is fewer than given when the handler pauses, and the
// caller must then pass the rest again.
std::size_t Parser::advance(Handler& h, std::string_view bytes) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  while (p < end) {
    if (state_ == State::Ground && need_ == 0) {
      // The common case: a run of printable ASCII goes to the handler whole.
      const auto* run = p;
      while (p < end && *p >= 0x20 && *p < 0x7f) ++p;
      if (p > run) h.print_ascii({reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)});
      if (p == end) break;
    }
    // Bytes of 0x80 and up count as body here, so UTF-8 inside a string is kept as it came.
    if (state_ == State::OscString || state_ == State::DcsPassthrough || state_ == State::SosPmApcString) {
      // String bodies: copy up to the next byte that could end them.
      const auto* run = p;
      while (p < end && *p >= 0x20 && *p != 0x7f) ++p;
      // Going through string_byte() keeps the length limit in force for bulk copies too.
      if (state_ != State::SosPmApcString)
        for (const auto* q = run; q < p; ++q) string_byte(*q);
      if (p == end) break;
    }
    // Read before byte() changes the state, so that the pause test below runs only as a CSI ends.
    const bool csi = state_ == State::CsiParam || state_ == State::CsiEntry || state_ == State::CsiIntermediate;
    byte(h, *p++);
    if (csi && state_ == State::Ground && h.paused()) break;
  }
  return static_cast<std::size_t>(p - begin);
}

// Does nothing when no character is half read, so callers need not check first.
void Parser::flush_utf8(Handler& h) {
  if (need_ == 0) return;
  need_ = have_ = 0;
  h.print(0xfffd);
}

// Gathers one character over several calls. E4 B8 AD starts with 4 and two bytes to come, then
// becomes 0x138, then 0x4E2D, which is printed.
void Parser::utf8(Handler& h, std::uint8_t b) {
  if (need_ > 0) {
    if ((b & 0xc0) == 0x80) {
      cp_ = (cp_ << 6) | (b & 0x3f);
      if (++have_ < need_) return;
      need_ = have_ = 0;
      char32_t c = cp_;
      // min_ rejects overlong forms: E0 80 AF would decode to 0x2F, below the 0x800 a three-byte
      // form must reach. Surrogates and values past the Unicode range are replaced too.
      if (c < min_ || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
      // C1 controls decoded from UTF-8 are not characters to show.
      if (c >= 0x80 && c < 0xa0) return;
      h.print(c);
      return;
    }
    // A sequence cut short: one replacement, then the byte on its own.
    flush_utf8(h);
    // need_ is 0 by now, so this goes only one level deep.
    byte(h, b);
    return;
  }
  if (b >= 0xc2 && b <= 0xdf) {
    cp_ = b & 0x1f, need_ = 1, min_ = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    cp_ = b & 0x0f, need_ = 2, min_ = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
  } else {
    // A stray continuation byte, or a lead that could only start an overlong or out-of-range
    // character.
    h.print(0xfffd);
    return;
  }
  have_ = 0;
}

void Parser::push_param(bool sub) {
  if (params_.count < kMaxParams) {
    params_.value[params_.count] = 0;
    params_.sub[params_.count] = sub;
    ++params_.count;
    dropping_ = false;
  } else {
    // Past the limit: the value is read and thrown away.
    too_many_ = true;
    dropping_ = true;
  }
}

void Parser::param_byte(std::uint8_t b) {
  if (b == ';' || b == ':') {
    // An empty parameter is stored as 0, so "1;;2" gives 1, 0, 2. One left empty at the end is not
    // stored.
    if (!param_started_) push_param(next_sub_);
    param_started_ = false;
    next_sub_ = (b == ':');
    return;
  }
  if (!param_started_) {
    push_param(next_sub_);
    param_started_ = true;
  }
  // Without this the digits of a discarded parameter would be added to the last one stored.
  if (dropping_) return;
  auto& v = params_.value[params_.count - 1];
  // Worked out in 32 bits: at most 65535 * 10 + 9, which cannot overflow before it is capped at
  // 65535.
  std::uint32_t n = std::uint32_t(v) * 10 + (b - '0');
  v = n > 0xffff ? 0xffff : static_cast<std::uint16_t>(n);
}

void Parser::collect(std::uint8_t b) {
  if (inter_.count < inter_.bytes.size())
    inter_.bytes[inter_.count++] = static_cast<char>(b);
  else
    inter_overflow_ = true;
}

void Parser::string_byte(std::uint8_t b) {
  if (str_overflow_) return;
  if (str_.size() >= kMaxString) {
    // Too long: dropped whole, the rest read to its end and thrown away.
    str_overflow_ = true;
    str_.clear();
    str_.shrink_to_fit();
    return;
  }
  str_.push_back(static_cast<char>(b));
}

// Leaves state_ to the caller. An overlong OSC is not dispatched at all, but an overlong DCS still
// gets its unhook, so each hook is paired.
void Parser::end_string(Handler& h, bool bel) {
  if (state_ == State::OscString) {
    if (!str_overflow_) {
      // Comes before the dispatch, so the handler already knows the terminator when it gets the
      // string.
      h.osc_end_kind(bel);
      h.osc_dispatch(str_);
    }
  } else if (state_ == State::DcsPassthrough && in_dcs_) {
    if (!str_overflow_) h.dcs_put(str_);
    h.dcs_unhook();
  }
  in_dcs_ = false;
  str_.clear();
  // An ordinary buffer is kept for the next string, and only a large one is given back.
  if (str_.capacity() > 4096) str_.shrink_to_fit();
  str_overflow_ = false;
}

void Parser::byte(Handler& h, std::uint8_t b) {
  // Transitions from anywhere.
  if (b == 0x18 || b == 0x1a) {
    // CAN and SUB cancel what is in progress; a string is not dispatched.
    if (state_ == State::Ground) {
      flush_utf8(h);
    } else if (state_ == State::DcsPassthrough && in_dcs_) {
      h.dcs_unhook();
    }
    in_dcs_ = false;
    str_.clear();
    str_overflow_ = false;
    state_ = State::Ground;
    if (b == 0x1a) h.print(0xfffd);  // SUB shows as a substitute character
    return;
  }
  if (b == 0x1b) {
    switch (state_) {
      case State::Ground: flush_utf8(h); break;
      case State::OscString:
      case State::DcsPassthrough: end_string(h, false); break;
      case State::SosPmApcString:
      case State::DcsIgnore: break;
      default: break;
    }
    clear_sequence();
    state_ = State::Escape;
    return;
  }

  switch (state_) {
    case State::Ground:
      if (b < 0x20) {
        // The replacement for a cut character must be printed before the control can move the
        // cursor.
        flush_utf8(h);
        h.execute(b);
      } else if (b < 0x7f && need_ == 0) {
        h.print(b);
      } else if (b == 0x7f) {
        flush_utf8(h);
      } else if (b < 0x80) {
        flush_utf8(h);
        h.print(b);
      } else {
        utf8(h, b);
      }
      return;

    case State::Escape:
      if (b < 0x20) {
        h.execute(b);
      } else if (b < 0x30) {
        collect(b);
        state_ = State::EscapeIntermediate;
      } else if (b == '[') {
        clear_sequence();
        state_ = State::CsiEntry;
      } else if (b == ']') {
        str_.clear();
        str_overflow_ = false;
        state_ = State::OscString;
      } else if (b == 'P') {
        clear_sequence();
        state_ = State::DcsEntry;
      } else if (b == 'X' || b == '^' || b == '_') {
        state_ = State::SosPmApcString;
      } else if (b < 0x7f) {
        h.esc_dispatch(inter_, static_cast<char>(b));
        state_ = State::Ground;
      } else if (b >= 0x80) {
        // Not part of any escape: the sequence is dropped and the byte is read again as text.
        state_ = State::Ground;
        byte(h, b);
      }
      return;

    case State::EscapeIntermediate:
      if (b < 0x20) {
        h.execute(b);
      } else if (b < 0x30) {
        collect(b);
      } else if (b < 0x7f) {
        if (!inter_overflow_) h.esc_dispatch(inter_, static_cast<char>(b));
        state_ = State::Ground;
      } else if (b >= 0x80) {
        state_ = State::Ground;
        byte(h, b);
      }
      return;

    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
    case State::CsiIgnore:
    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate: {
      const bool dcs = state_ == State::DcsEntry || state_ == State::DcsParam || state_ == State::DcsIntermediate;
      if (b < 0x20) {
        // Controls inside a CSI act at once; inside a DCS header they are dropped.
        if (!dcs) h.execute(b);
        return;
      }
      if (b == 0x7f) return;
      if (state_ == State::CsiIgnore) {
        // The rest is swallowed up to and including the final byte, so none of it shows as text.
        if (b >= 0x40 && b < 0x7f) state_ = State::Ground;
        return;
      }
      const State param = dcs ? State::DcsParam : State::CsiParam;
      const State inter = dcs ? State::DcsIntermediate : State::CsiIntermediate;
      const State ignore = dcs ? State::DcsIgnore : State::CsiIgnore;
      if (b >= 0x80) {
        state_ = ignore;
        return;
      }
      if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
        // A digit or separator after an intermediate is malformed, so the whole sequence is
        // ignored.
        if (state_ == inter) {
          state_ = ignore;
          return;
        }
        param_byte(b);
        state_ = param;
        return;
      }
      if (b >= 0x3c && b <= 0x3f) {
        // A marker counts only right after the introducer: the ? in ESC [ ? 1049 h is stored, but
        // one after a digit spoils the sequence.
        if (state_ == State::CsiEntry || state_ == State::DcsEntry) {
          inter_.marker = static_cast<char>(b);
          state_ = param;
        } else {
          state_ = ignore;
        }
        return;
      }
      if (b < 0x30) {
        collect(b);
        state_ = inter;
        return;
      }
      // A final byte.
      if (inter_overflow_) {
        // A CSI is over at its final byte, but a DCS still has a body that must be skipped.
        state_ = dcs ? State::DcsIgnore : State::Ground;
        return;
      }
      if (dcs) {
        h.dcs_hook(params_, inter_, static_cast<char>(b));
        in_dcs_ = true;
        str_.clear();
        str_overflow_ = false;
        state_ = State::DcsPassthrough;
      } else {
        h.csi_dispatch(params_, inter_, static_cast<char>(b));
        state_ = State::Ground;
      }
      return;
    }

    case State::DcsPassthrough:
      if (b == 0x7f) return;
      // Unlike an OSC, a DCS body keeps its control characters, BEL included.
      string_byte(b);
      return;

    case State::DcsIgnore:
      // Left only through ESC, CAN or SUB, handled above the switch.
      return;

    case State::OscString:
      if (b == 0x07) {
        end_string(h, true);
        state_ = State::Ground;
      } else if (b >= 0x20) {
        string_byte(b);
      }
      return;

    case State::SosPmApcString:
      return;
  }
}

}  // namespace term
