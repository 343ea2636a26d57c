// Model-to-data map and data-file scans.
#pragma once

namespace tvn {

void model2mudmap();
void chkdata_sorted();
void read_rawdata();
void data_scan1st();

}  // namespace tvn
