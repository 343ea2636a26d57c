// The LAPACK routines used by the relationship inverses (Fortran interface,
// hidden character lengths last).
#pragma once

#include <cstddef>

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dpftrf_(const char* transr, const char* uplo, const int* n, double* a, int* info, size_t,
             size_t);
void dpftri_(const char* transr, const char* uplo, const int* n, double* a, int* info, size_t,
             size_t);
void dtfttp_(const char* transr, const char* uplo, const int* n, const double* arf, double* ap,
             int* info, size_t, size_t);
}
