#include "common/units.h"

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

namespace tvn {
namespace {
std::ostream* screen_stream = nullptr;
std::map<int, std::unique_ptr<std::ofstream>>& channels() {
  static std::map<int, std::unique_ptr<std::ofstream>> c;
  return c;
}
}  // namespace

std::ostream& screen() { return screen_stream ? *screen_stream : std::cout; }
void set_screen(std::ostream* s) { screen_stream = s; }

bool unit_isopen(int u) {
  if (u == screen_unit) return true;
  auto it = channels().find(u);
  return it != channels().end() && it->second && it->second->is_open();
}

void unit_open(int u, const std::string& file, bool append) {
  unit_close(u);
  auto f = std::make_unique<std::ofstream>(file, append ? std::ios::app : std::ios::trunc);
  if (!f->is_open()) throw std::runtime_error("cannot open file \"" + file + "\" for writing");
  channels()[u] = std::move(f);
}

std::ostream& unit(int u) {
  if (u == screen_unit) return screen();
  auto it = channels().find(u);
  if (it == channels().end() || !it->second)
    throw std::logic_error("write on channel " + std::to_string(u) + " that is not open");
  return *it->second;
}

void unit_close(int u) {
  auto it = channels().find(u);
  if (it != channels().end()) {
    if (it->second) it->second->close();
    channels().erase(it);
  }
}

void unit_close_all() { channels().clear(); }

}  // namespace tvn
