#include "SIFT/xform.h"
