// A logical array element. std::vector<bool> hands out proxies instead of
// references, so arrays of logicals (Array<logical>) hold this one-byte type,
// which converts to and from bool.
#pragma once

namespace tvn {

struct logical {
  bool v = false;
  constexpr logical() = default;
  constexpr logical(bool b) : v(b) {}  // NOLINT: implicit on purpose
  constexpr operator bool() const { return v; }
};

}  // namespace tvn
