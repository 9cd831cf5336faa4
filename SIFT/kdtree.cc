#include "SIFT/kdtree.h"
