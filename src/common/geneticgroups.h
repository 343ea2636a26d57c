// Genetic-group settings.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct geneticgroups_t {
  bool gengroups = false;
  bool ggrpeds = false;
  int32_t krndggrp = -1;  // -1: none
  int32_t gkrand = -1;  // -1: none
  std::string rr_ggroups = "XXXXX               ";  // 20 characters; X... = unset
};

inline geneticgroups_t geneticgroups;

}  // namespace tvn
