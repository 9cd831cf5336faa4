#include "SIFT/sift.h"
