#include "app/driver.h"

int main(int argc, char** argv) { return tvn::tavrin_main(argc, argv); }
