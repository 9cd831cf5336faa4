#include "SIFT/utils.h"
