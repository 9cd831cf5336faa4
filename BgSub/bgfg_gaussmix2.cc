#include "BgSub/bgfg_gaussmix2.h"
