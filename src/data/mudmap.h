// Model-to-data map: the steps of model2mudmap and the helpers they share.
// Terms are 20-character names; positions in them count from 1 as in the
// parameter file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvn::m2m {

// State shared by the steps of one mapping: the traits whose terms are
// mapped (1 with one model for all traits, else nq).
struct State {
  int32_t nq = 0;
  int32_t nqq = 0;
};
inline State state;

// ---------------------------------------------------------------- helpers
// The name padded (or cut) to 20 characters.
std::string pad20(std::string_view s);
// Characters a..b (from 1) of s; empty when b < a; blanks past the end.
std::string mid(std::string_view s, int a, int b);
// Character i (from 1) of s; a blank past the end.
char at(std::string_view s, int i);
// Leading blanks removed.
std::string ladj(std::string_view s);
// The name without trailing blanks, in double quotes.
std::string quoted(std::string_view s);
// One integer read free-format from the text; false when there is none.
bool read_count(std::string_view text, int32_t& value);

// The name of a term: the part before "(" left-adjusted, else all of it;
// without trailing blanks.
std::string term_name(std::string_view r);
// Number of coefficients of random-regression term r: the integer between
// "(" and the first "," (else ")"); stops the run when there is neither or
// no integer.
int32_t rr_count(std::string_view r);

// Column lookup in the column lists first..last: the first column of that
// name (trailing blanks ignored, case and leading blanks count). With
// genetic groups fitted, the group effect's name gives column -9 in list 1
// when groups is set (random effects), else it is not found. A name not
// found stops the run with the mapping error report.
void datposition(std::string_view name, int first, int last, int32_t& column, int32_t& list,
                 bool groups = false);
// Completes the report whose detail lines 2..n+1 are in the message buffer:
// header line, closing hint, screen and log, error stop.
[[noreturn]] void model_error(int n);
// Degree of a spline from its option character ("0", "L", "Q", "C"); c is
// upper-cased. Any other character stops the run.
int32_t spline_degree(char& c);
// Basis code of a random-regression option (upper-cased, three characters)
// of term `term` with nfit coefficients; any other option stops the run.
void check_rropt(const std::string& type, int32_t nfit, int32_t& code, std::string_view term);

// ------------------------------------------------------------------ steps
void fixed_effects();
void extra_effects();
void record_time();
void social_group();
void weight_columns();
void covariables();
void random_terms();
void control_variables();
void matrices();
void genetic_groups();
// Phantom genetic groups named on the GENGROUPS line by the animal effect
// itself (a random effect with the pedigree, "NRM"): they are its phantom
// parents, the effect carrying them (geneticgroups.gkrand), and they have no
// covariance matrix of their own (geneticgroups.krndggrp none).
void phantom_groups();
// Joins covariance matrix k (no "+" in its name) to its model terms.
void random_regular(int32_t k);
// With one model for all traits, matrix k matched in trait 1 is fitted in
// all traits (and, with rr, has the same coefficients in each).
void fit_in_all_traits(int32_t k, bool rr);
// Joins matrix k named A+B ("+" at position p) to the terms of A and B.
void random_sigam(int32_t k, int p);
// Recognises a factor-analytic pair of matrices.
void check4fa_model();

}  // namespace tvn::m2m
