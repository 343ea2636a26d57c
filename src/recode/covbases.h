// Covariable bases of the recoding pass: B-spline covariables with the
// covariance files of penalised-spline coefficients, user-defined basis
// functions, and the per-level statistics of nested covariables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/tvn_array.h"
#include "recode/recode.h"

namespace tvn {

// ---- B-spline covariables (record ssplines)

// Numbers the splines, collects their distinct values from the data file
// (open on unit 1), places the knots and evaluates the basis; with
// penalised splines writes each spline's covariance file.
void setup_bsplines();
// One pass over the data file on unit 1 into ssplines.bsp_nlev/bsp_codes
// for the covariables of type cvtype; the caller has zeroed bsp_nlev.
void collect_bspvalues(std::string_view cvtype);
// Inserts the nearest integer of value into the ascending list of spline s
// (count nlev, raised when the value is new).
void add2covlst(int32_t& nlev, int32_t s, double value);
// Stops when n values do not fit the capacity of ssplines.bsp_codes.
void check_bspsize(int32_t n);
// Knots of spline s of degree d with r basis functions: the observed range
// cut into r-d equal intervals, d more knots of the same spacing on each side.
Vec<double> bspknots_uniform(int32_t s, int32_t d, int32_t r);
// Basis values of spline s at its nval distinct values into ssplines.bspmat,
// from the K = nknots knots (Cox-de Boor recursion; the last interval of the
// observed range is closed, so the largest value is covered by the basis).
void bspline_coeffs(int32_t s, int32_t degree, int32_t nknots, int32_t nval,
                    const Vec<double>& knots);
// Position of the nearest integer of x among the distinct values of spline
// s; 0 when it is not among them.
int32_t bspline_level(int32_t s, double x);

// ---- covariance structures of the coefficients of penalised splines

// Builds the n x n matrix of option covopt ("DD1", "DD2", "CAN"; any other:
// none) and writes the file of the spline.
void bspline_covstruc(std::string_view covopt, int32_t spline, int32_t n);

// ---- user-defined basis functions (record usrfuncs)

// Registers the covariable names with their types (a name must have one
// type throughout) and reads the ".baf" file of every name of type "USR".
void setup_usrfuncs();
// File of function f: base name + "_USR" + number of basis functions + ".baf".
std::string usrfunc_file(std::string_view base, int32_t nfunc);

// ---- nested covariables (record covmeans, cnest_*)

// Per level of the nesting effect: records, mean, minimum and maximum of
// each nested covariable and mean of the trait, from one pass over the data
// file on unit 1, which is left rewound.
void get_cbar_nested();
// Data column icol and number ieff of the nesting effect of covariable i of
// trait t, and the level lev of the record's code in it; a code that is not
// a level stops the run. rec: the record's values, rec[0] holding column 1.
void get_nest_codes(const double* rec, int32_t ncol, int32_t i, int32_t t, int32_t& icol,
                    int32_t& ieff, int32_t& lev);
// Legendre argument of covariable value x scaled from [lo, hi] to [-1, 1];
// an empty range (hi = lo) stops the run naming covariable i of trait t.
double legendre_arg(double x, double lo, double hi, int32_t i, int32_t t);

}  // namespace tvn
