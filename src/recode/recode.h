// Equation numbering, covariable bases and data recoding.
#pragma once

namespace tvn {

void equation_nos();
void data_recode();
void write_modelsum();

}  // namespace tvn
