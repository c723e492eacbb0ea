// The public header must compile as C++ on its own.
#include "mrc.h"
int mrc_header_check_cpp() { mrc_backend b{}; return static_cast<int>(sizeof b) + MRC_ERR_BAD_REQUEST; }
