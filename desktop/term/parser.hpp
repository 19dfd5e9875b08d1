#pragma once
// The escape-sequence parser: the DEC/ANSI state machine, its state kept
// across writes so a sequence or a UTF-8 character may arrive in pieces.
// It decodes and splits; what a sequence means is the handler's business.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace term {

inline constexpr std::size_t kMaxParams = 32;
inline constexpr std::size_t kMaxString = 1u << 20;  // OSC and DCS payloads

// The parameters of a CSI or DCS: values saturate at 65535, a missing value
// reads 0, and a value after ':' is a sub-parameter of the one before it.
struct Params {
  std::array<std::uint16_t, kMaxParams> value{};
  std::array<bool, kMaxParams> sub{};
  std::uint8_t count = 0;

  // The i-th top-level parameter (sub-parameters skipped), or def when it is
  // missing or zero.
  std::uint16_t get(std::size_t i, std::uint16_t def = 0) const;
  std::size_t top_count() const;
  // Index in `value` of the i-th top-level parameter, or count when none.
  std::size_t top_index(std::size_t i) const;
};

// Up to two intermediate bytes, and the private marker ('?', '>', '<', '=')
// of a CSI or DCS.
struct Intermediates {
  char marker = 0;
  std::array<char, 2> bytes{};
  std::uint8_t count = 0;
  std::string_view view() const { return {bytes.data(), count}; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void print(char32_t c) = 0;
  // A run of printable ASCII; the default prints each.
  virtual void print_ascii(std::string_view run) {
    for (char c : run) print(static_cast<unsigned char>(c));
  }
  virtual void execute(std::uint8_t c) = 0;
  virtual void esc_dispatch(const Intermediates& in, char final) = 0;
  virtual void csi_dispatch(const Params& p, const Intermediates& in, char final) = 0;
  virtual void osc_dispatch(std::string_view data) = 0;
  // bel_ended: the string ended with BEL rather than ST, so a reply can end
  // the same way.
  virtual void osc_end_kind(bool bel_ended) { (void)bel_ended; }
  virtual void dcs_hook(const Params& p, const Intermediates& in, char final) = 0;
  // The whole payload, reassembled across writes, once, before unhook.
  virtual void dcs_put(std::string_view data) = 0;
  virtual void dcs_unhook() = 0;
  // Asked after each CSI: true stops the write there (the processor holds
  // the rest back while a synchronized update is pending).
  virtual bool paused() const { return false; }
};

class Parser {
 public:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
  };

  // Returns how many bytes were read: all of them unless the handler paused.
  std::size_t advance(Handler& h, std::string_view bytes);
  State state() const { return state_; }
  // Back to ground with nothing pending (a terminal reset).
  void reset();

 private:
  void byte(Handler& h, std::uint8_t b);
  void utf8(Handler& h, std::uint8_t b);
  void flush_utf8(Handler& h);
  void clear_sequence();
  void param_byte(std::uint8_t b);
  void push_param(bool sub);
  void collect(std::uint8_t b);
  void string_byte(std::uint8_t b);
  void end_string(Handler& h, bool bel);

  State state_ = State::Ground;
  // UTF-8 in progress in the ground state.
  char32_t cp_ = 0;
  std::uint8_t need_ = 0, have_ = 0;
  char32_t min_ = 0;
  // The sequence being read.
  Params params_;
  bool param_started_ = false;
  bool next_sub_ = false;
  bool dropping_ = false;
  bool too_many_ = false;
  Intermediates inter_;
  bool inter_overflow_ = false;
  std::string str_;
  bool str_overflow_ = false;
  bool in_dcs_ = false;  // DcsPassthrough hooked
};

}  // namespace term
